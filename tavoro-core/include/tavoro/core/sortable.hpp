// The sortable form of datom values: a byte string whose unsigned byte order (a proper prefix
// first) is the order of datom_value_cmp. Index keys, seal plaintexts and redaction digests are
// built on it.
//
// Layout: one type byte (0x10 Bool, 0x20 Long, 0x30 Double, 0x40 Instant, 0x50 Uuid, 0x60 Keyword,
// 0x70 Str, 0x80 Bytes, 0x90 Ref, 0xa0 Sealed), then the payload. Fixed-width numbers are
// big-endian; signed numbers have their sign bit flipped, doubles are written as their order
// key. Texts, bytes and sealed bodies are escaped: 0x00 becomes 0x00 0xff and the content ends
// with 0x00 0x00, so no content is a prefix-breaking terminator of another.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "tavoro/core/coding.hpp"
#include "tavoro/core/datom_value.hpp"

namespace tavoro::core {

struct SortableError {
  enum class Kind : std::uint8_t {
    Truncated = 0,
    UnknownTag = 1,
    InvalidEscape = 2,
    InvalidUtf8 = 3,
    TrailingBytes = 4,
    UnknownValueType = 5,
  };

  Kind kind = Kind::Truncated;
  // The offending byte for UnknownTag and UnknownValueType; 0 otherwise.
  std::uint8_t byte = 0;

  [[nodiscard]] std::string message() const;
  friend bool operator==(const SortableError&, const SortableError&) = default;
};

// The message of `error` ("unknown value tag 0x15").
[[nodiscard]] inline std::string display_sortable_error(const SortableError& error) {
  return error.message();
}

namespace sortable_tags {
// Type bytes, spaced by 0x10 in variant order so that the first byte alone orders variants.
enum Tag : std::uint8_t {
  kBool = 0x10,
  kLong = 0x20,
  kDouble = 0x30,
  kInstant = 0x40,
  kUuid = 0x50,
  kKeyword = 0x60,
  kStr = 0x70,
  kBytes = 0x80,
  kRef = 0x90,
  kSealed = 0xa0,
};
}  // namespace sortable_tags

// Appends the sortable form of `value` to `out`. Never fails.
void encode_sortable(const DatomValue& value, std::string& out);
// The longest sortable form of a value of fixed size (a UUID's).
inline constexpr std::size_t kMaxFixedSortable = 17;
// Writes the sortable form of `value` at `out` when its size is fixed (every kind but strings,
// bytes and sealed values) and returns that size; returns 0, writing nothing, for the others.
std::size_t encode_sortable_fixed(const DatomValue& value, char* out) noexcept;
// The longest sortable form of a one-word value (a tag and eight bytes).
inline constexpr std::size_t kMaxWordSortable = 9;
// Writes the sortable form of a value of a one-word variant (Bool, Long, Double, Instant, Keyword,
// Ref) given its order word, whose unsigned order is the order of the variant's values: 0 or 1,
// a long's or an instant's bits with the sign bit flipped, a double's order key, the keyword id
// or the entity id. Returns the size written; 0, writing nothing, for the other variants.
inline std::size_t encode_sortable_word(DatomKind kind, std::uint64_t word, char* out) noexcept;
[[nodiscard]] std::string encode_sortable_bytes(const DatomValue& value);

// Inline: index cursors encode one per entry.
inline std::size_t encode_sortable_word(DatomKind kind, std::uint64_t word, char* out) noexcept {
  using namespace sortable_tags;
  Tag tag = kBool;
  switch (kind) {
    case DatomKind::Bool:
      out[0] = static_cast<char>(kBool);
      out[1] = word != 0 ? '\x01' : '\x00';
      return 2;
    case DatomKind::Long:
      tag = kLong;
      break;
    case DatomKind::Double:
      tag = kDouble;
      break;
    case DatomKind::Instant:
      tag = kInstant;
      break;
    case DatomKind::Keyword:
      tag = kKeyword;
      break;
    case DatomKind::Ref:
      tag = kRef;
      break;
    default:
      return 0;
  }
  out[0] = static_cast<char>(tag);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  std::memcpy(out + 1, &word, 8);
  return 9;
}

struct SortableDecoded {
  DatomValue value;
  // Bytes of the input the value used, terminator included.
  std::size_t used = 0;
};

// Reads one value from the start of `bytes`; bytes after it are left to the caller. Texts,
// bytes and bodies come back in new shared buffers; a keyword comes back as its id.
// Fails with Truncated, UnknownTag, InvalidEscape, InvalidUtf8 or UnknownValueType.
[[nodiscard]] std::expected<SortableDecoded, SortableError> decode_sortable(std::string_view bytes);

}  // namespace tavoro::core
