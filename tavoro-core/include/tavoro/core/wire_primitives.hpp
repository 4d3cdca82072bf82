// The primitives of the binary wire form, shared by the EDN value codec and the decoders of datom
// lists and schema payloads: varints, zigzag integers, order-keyed doubles, big-endian fixed-width
// integers and interned texts.
//
// Reading is bounds-checked everywhere: running out of input is WireError::truncated(), never a
// read past the end. The hot reads are defined inline so that a decoder loop pays no call per
// byte.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/core/text.hpp"
#include "tavoro/core/wire_error.hpp"

namespace tavoro::core {

// The texts a reader has met, in order of first occurrence: the text with wire id n is entry
// n - 1. Texts are held in shared nodes so that every repeat of a text hands out the same node,
// and the keyword parsed from an entry is cached with it the first time it is asked for.
// One table serves one payload (one value, one datom list, one schema section).
class WireTextTable {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return texts_.size(); }

  // Appends a text and returns its index (its wire id minus one). The table keeps a view, not a
  // copy: the texts are the input's own bytes. REQUIRES: valid UTF-8; `text` outlives the table.
  std::size_t add(std::string_view text);

  // REQUIRES: index < size().
  [[nodiscard]] std::string_view text(std::size_t index) const noexcept { return texts_[index]; }
  // The entry read as keyword text (parse_keyword), parsed once per entry. The reference holds
  // until the next call. REQUIRES: index < size().
  [[nodiscard]] const Keyword& keyword(std::size_t index);

 private:
  std::vector<std::string_view> texts_;
  // By index, for the entries asked for as keywords so far (most texts never are); grown on
  // demand, so it may be shorter than texts_.
  std::vector<std::optional<Keyword>> keywords_;
};

// Reads a varint of at most eight bytes from the eight bytes at `p` in one load: stores its
// value in `value` and returns its length, or returns 0 when the varint runs past those eight
// bytes (values from 2^56 up, or malformed input), for the byte-at-a-time reader to take over.
// REQUIRES: eight readable bytes at `p`.
[[nodiscard]] inline int read_varint_word(const std::uint8_t* p, std::uint64_t& value) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  const std::uint64_t ends = ~word & 0x8080808080808080ull;
  if (ends == 0) return 0;
  const int zeros = std::countr_zero(ends);
  // The varint's own bytes: every bit up to its last byte's high bit, without the high bits.
  std::uint64_t v = word & (ends ^ (ends - 1)) & 0x7f7f7f7f7f7f7f7full;
  // Gather the 7-bit groups pairwise: 14-bit groups in 16-bit lanes, then 28 in 32, then 56.
  v = (v & 0x007f007f007f007full) | ((v & 0x7f007f007f007f00ull) >> 1);
  v = (v & 0x00003fff00003fffull) | ((v & 0x3fff00003fff0000ull) >> 2);
  v = (v & 0x000000000fffffffull) | ((v & 0x0fffffff00000000ull) >> 4);
  value = v;
  return (zeros >> 3) + 1;
}

// A cursor over input bytes. The reader does not own the bytes; they must outlive it.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> input) noexcept
      : pos_(input.data()), end_(input.data() + input.size()) {}

  [[nodiscard]] std::size_t remaining() const noexcept {
    return static_cast<std::size_t>(end_ - pos_);
  }
  [[nodiscard]] std::span<const std::uint8_t> rest() const noexcept { return {pos_, end_}; }

  // One byte. Fails: truncated.
  [[nodiscard]] std::expected<std::uint8_t, WireError> read_byte() noexcept {
    if (pos_ == end_) return std::unexpected(WireError::truncated());
    return *pos_++;
  }

  // An unsigned LEB128 varint of at most ten bytes. In the tenth byte only bit 0 counts (it is
  // bit 63); its bits 1 to 6 are ignored. Fails: truncated; length_out_of_range when the tenth
  // byte has its high bit set.
  [[nodiscard]] std::expected<std::uint64_t, WireError> read_varint() noexcept {
    // One-byte varints (small counts, ids, lengths) are by far the most common, and two-byte
    // ones (text ids past the first 127 texts) next.
    if (pos_ != end_ && *pos_ < 0x80) return *pos_++;
    if (end_ - pos_ >= 2 && pos_[1] < 0x80) {
      const std::uint64_t v = (pos_[0] & 0x7fu) | (std::uint64_t{pos_[1]} << 7);
      pos_ += 2;
      return v;
    }
    return read_varint_slow();
  }

  // A zigzag varint: (u >> 1) xor -(u and 1). Fails as read_varint.
  [[nodiscard]] std::expected<std::int64_t, WireError> read_zigzag() noexcept {
    auto u = read_varint();
    if (!u) return std::unexpected(u.error());
    return static_cast<std::int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }

  // `width` bytes (1 to 8) as a big-endian unsigned integer. Fails: truncated.
  [[nodiscard]] std::expected<std::uint64_t, WireError> read_fixed(std::size_t width) noexcept {
    if (remaining() < width) return std::unexpected(WireError::truncated());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
      v = (v << 8) | pos_[i];
    pos_ += width;
    return v;
  }

  // A double written as its 8-byte big-endian order key. Fails: truncated.
  [[nodiscard]] std::expected<double, WireError> read_double() noexcept {
    if (remaining() < 8) return std::unexpected(WireError::truncated());
    std::uint64_t key;
    std::memcpy(&key, pos_, 8);
    pos_ += 8;
    if constexpr (std::endian::native == std::endian::little) key = std::byteswap(key);
    return double_from_order_key(key);
  }

  // The next `length` bytes, still owned by the input. Fails: truncated.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, WireError> read_bytes(
      std::uint64_t length) noexcept {
    if (remaining() < length) return std::unexpected(WireError::truncated());
    std::span<const std::uint8_t> out(pos_, static_cast<std::size_t>(length));
    pos_ += length;
    return out;
  }

  // An interned text: a varint id; 0 is followed by a varint byte length and the UTF-8 bytes,
  // which are appended to `table`; n >= 1 names entry n - 1. Returns the entry's index.
  // Fails: truncated; length_out_of_range (varint); invalid_utf8; invalid_intern_ref(n) for an
  // id beyond the table.
  [[nodiscard]] std::expected<std::size_t, WireError> read_text_index(WireTextTable& table) {
    auto id = read_varint();
    if (!id) return std::unexpected(id.error());
    if (*id == 0) return read_new_text(table);
    if (*id > table.size()) return std::unexpected(WireError::invalid_intern_ref(*id));
    return static_cast<std::size_t>(*id - 1);
  }
  // read_text_index, then the entry's shared text node.
  [[nodiscard]] std::expected<std::string_view, WireError> read_text(WireTextTable& table);
  // read_text_index, then the entry read as keyword text.
  [[nodiscard]] std::expected<const Keyword*, WireError> read_keyword(WireTextTable& table);

  // Succeeds when the input is used up. Fails: trailing_bytes.
  [[nodiscard]] std::expected<void, WireError> expect_end() const noexcept {
    if (pos_ != end_) return std::unexpected(WireError::trailing_bytes());
    return {};
  }

 private:
  std::expected<std::uint64_t, WireError> read_varint_slow() noexcept;
  std::expected<std::size_t, WireError> read_new_text(WireTextTable& table);

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

// Appends the wire primitives to a growing byte buffer, with the text intern table of one
// payload: ids are handed out 1, 2, 3... in order of first occurrence.
class WireWriter {
 public:
  WireWriter();
  ~WireWriter();
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;

  void write_byte(std::uint8_t byte) { *grow(1) = byte; }
  // Unsigned LEB128, least significant group first.
  void write_varint(std::uint64_t v) {
    std::uint8_t* p = grow(10);
    std::size_t n = 0;
    while (v >= 0x80) {
      p[n++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    p[n++] = static_cast<std::uint8_t>(v);
    shrink(10 - n);
  }
  void write_zigzag(std::int64_t n) {
    const auto u = static_cast<std::uint64_t>(n);
    write_varint((u << 1) ^ static_cast<std::uint64_t>(n >> 63));
  }
  // `width` bytes (1 to 8) of `v`, big-endian.
  void write_fixed(std::uint64_t v, std::size_t width) {
    std::uint8_t* p = grow(width);
    for (std::size_t i = width; i-- > 0; v >>= 8)
      p[i] = static_cast<std::uint8_t>(v);
  }
  void write_double(double d) { write_fixed(double_order_key(d), 8); }
  void write_bytes(std::span<const std::uint8_t> bytes);
  // The text's id when it was written before, else 0, its byte length and its bytes.
  void write_text(std::string_view text);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // The bytes written so far; the writer is left empty (its intern table is kept).
  [[nodiscard]] std::vector<std::uint8_t> take();

 private:
  // Makes room for `n` more bytes and returns where they go.
  std::uint8_t* grow(std::size_t n) {
    if (buffer_.size() - size_ < n) reserve_more(n);
    std::uint8_t* p = buffer_.data() + size_;
    size_ += n;
    return p;
  }
  void shrink(std::size_t n) noexcept { size_ -= n; }
  void reserve_more(std::size_t n);

  std::vector<std::uint8_t> buffer_;  // bytes [0, size_) are written
  std::size_t size_ = 0;
  struct Interner;
  std::unique_ptr<Interner> interner_;
};

}  // namespace tavoro::core
