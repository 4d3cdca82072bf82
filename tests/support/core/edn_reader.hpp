// A reader of EDN text for tests and case runners: the library itself takes EDN values, never
// text, so this lives beside the tests.
//
// It reads nil, true, false, longs, doubles (with ##Inf, ##-Inf and ##NaN), strings, keywords,
// symbols, lists, vectors, maps, sets and #tag values; whitespace, commas, ; comments and #_
// discards separate forms. Map entries and set members are kept in written order, unsorted and
// unchecked for duplicates. Characters (\c) and namespaced maps are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tavoro/core/edn.hpp"

namespace tavoro::testing {

// Where reading failed: a byte offset into the text and what was wrong there.
struct EdnReadError {
  std::string message;
  std::uint64_t offset = 0;

  friend bool operator==(const EdnReadError&, const EdnReadError&) = default;
};

// Collections, tagged values and #_ discards nest at most this deep; deeper text fails rather
// than exhausting the stack.
inline constexpr std::size_t kEdnReadMaxDepth = 512;

// Exactly one form, optionally surrounded by whitespace and comments. Fails with the offset and
// message of the first fault: invalid UTF-8, a bad token, an unterminated form, trailing input.
[[nodiscard]] std::expected<core::EdnValue, EdnReadError> read_edn(std::string_view text);

// read_edn for test fixtures written in code: throws std::invalid_argument with the offset and
// message when the text does not read.
[[nodiscard]] core::EdnValue edn(std::string_view text);

}  // namespace tavoro::testing
