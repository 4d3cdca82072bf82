/*
 * Builds stored records by appending their fields, in a fixed order, to one local buffer that is
 * returned by value. A reader has to find the fields by position, so an absent value still gets
 * its own line and no line is ever skipped apart from the version header. The segment writer is
 * the binary one: it puts a length before each record in place of a separator. The writers share
 * no state and check nothing, so the caller answers for the values.
 */
#include "store_records.hpp"

#include <fmt/format.h>

namespace tavoro::test_support {
namespace {

// Writes four lines in both cases: an absent group becomes four "-" lines, so the fields after it
// keep their line positions.
void append_roots(std::string& out, const std::optional<store::IndexRoots>& roots) {
  for (std::size_t i = 0; i < 4; ++i) {
    out += roots ? (*roots)[i].text() : "-";
    out += "\n";
  }
}

template <class T>
std::string optional_number(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "";
}

}  // namespace

std::string write_published_root(const store::PublishedRoot& root) {
  std::string out;
  // Version 5 starts with "tavoro-root-v5"; version 1 starts directly with the leading number.
  if (root.version != 1) out += fmt::format("tavoro-root-v{}\n", root.version);
  out += fmt::format("{}\n{}\n", root.leading_number, root.basis_t);
  append_roots(out, root.current_roots);
  out += root.aux_id_1.value_or("-") + "\n";
  out += fmt::format("{}\n", root.aux_int_1);
  out += root.aux_id_2.value_or("-") + "\n";
  out += fmt::format("{}\n", root.sequence_hint);
  // An absent number gives an empty line here, while absent ids give "-".
  out += optional_number(root.aux_int_2) + "\n";
  out += fmt::format("{}\n", root.aux_uint);
  append_roots(out, root.history_roots);
  return out;
}

std::string write_index_manifest(const store::IndexManifest& manifest) {
  std::string out = "tavoro-index-manifest-v1\n";
  for (const auto& child : manifest.children) {
    out += child.text();
    out += "\n";
  }
  return out;
}

std::vector<std::uint8_t> write_segment(std::span<const std::vector<std::uint8_t>> records) {
  std::vector<std::uint8_t> out;
  for (const auto& record : records) {
    // Most significant byte first: a 300-byte record gets 00 00 00 00 00 00 01 2c before its
    // bytes. An empty record is eight zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(record.size() >> shift));
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

namespace {

const char* state_name(store::StorageKeyState state) {
  switch (state) {
    case store::StorageKeyState::Active:
      return "active";
    case store::StorageKeyState::Retiring:
      return "retiring";
    case store::StorageKeyState::Retired:
      return "retired";
  }
  // Reached only by a value outside the enumerators above.
  return "active";
}

}  // namespace

std::string write_key_manifest(const store::KeyManifest& manifest) {
  std::string out = fmt::format("tavoro-keys-v{}\n{}\n{}\n", store::kKeyManifestFormat,
                                manifest.key_encryption_key, manifest.storage_keys.size());
  for (const store::StorageKeyEntry& key : manifest.storage_keys) {
    std::string hex;
    // Zero-padded to two digits, so byte 10 gives "0a" and the text is always twice the key's
    // length.
    for (std::uint8_t byte : key.wrapped_key)
      hex += fmt::format("{:02x}", byte);
    out += fmt::format("{} {} aes-256 {} {} {} {} {}\n", key.epoch, key.kek_epoch,
                       state_name(key.state), key.timestamp, key.basis, key.live_objects, hex);
  }
  out += fmt::format("{}\n", manifest.class_keys.size());
  for (const store::ClassKeyEntry& key : manifest.class_keys)
    out += fmt::format("{} {} {}\n", key.class_id, key.epoch, key.key_id);
  return out;
}

}  // namespace tavoro::test_support
