// Writers for the stored records the library only reads, so tests and fixtures can build
// snapshots the way a transactor lays them out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavoro/store/index_manifest.hpp"
#include "tavoro/store/key_manifest.hpp"
#include "tavoro/store/root_record.hpp"

namespace tavoro::test_support {

// The record's text with LF line ends. A version of 1 writes the legacy form without a header;
// the optional lines and the history group are always written (absent values as "-" or empty
// number lines, which read back as their defaults).
[[nodiscard]] std::string write_published_root(const store::PublishedRoot& root);

// The magic line and one line per child id.
[[nodiscard]] std::string write_index_manifest(const store::IndexManifest& manifest);

// Each record as its 8-byte big-endian length and its bytes.
[[nodiscard]] std::vector<std::uint8_t> write_segment(
    std::span<const std::vector<std::uint8_t>> records);

// The manifest's text in the newest format (tavoro-keys-v1), LF line ends, wrapped keys in
// lower-case hex, every field as it stands (nothing is checked).
[[nodiscard]] std::string write_key_manifest(const store::KeyManifest& manifest);

}  // namespace tavoro::test_support
