#include "tavoro/core/wire_primitives.hpp"

#include <cstring>

#include <bit>

#include <algorithm>

namespace tavoro::core {

namespace {

// A fast hash for the writer's intern table: eight bytes at a time, then a final mix so that
// the low bits used to pick a slot depend on every input byte.
std::uint64_t text_hash(std::string_view text) noexcept {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  std::uint64_t h = text.size() * kMul;
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 29;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = (h ^ word) * kMul;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::size_t WireTextTable::add(std::string_view text) {
  texts_.push_back(text);
  return texts_.size() - 1;
}

const Keyword& WireTextTable::keyword(std::size_t index) {
  if (keywords_.size() <= index) keywords_.resize(texts_.size());
  std::optional<Keyword>& k = keywords_[index];
  if (!k) k = parse_keyword(texts_[index]);
  return *k;
}

std::expected<std::uint64_t, WireError> WireReader::read_varint_slow() noexcept {
  // Word at a time when eight bytes are there to load: varints of up to eight bytes (values
  // below 2^56, which covers entity ids and most longs) end inside the word.
  if (remaining() >= 8) {
    std::uint64_t v;
    if (const int len = read_varint_word(pos_, v); len != 0) {
      pos_ += len;
      return v;
    }
  }
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos_ == end_) return std::unexpected(WireError::truncated());
    const std::uint8_t b = *pos_++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return v;
  }
  // The tenth byte carries bit 63 alone; a continuation after it would make an eleventh.
  if (pos_ == end_) return std::unexpected(WireError::truncated());
  const std::uint8_t last = *pos_++;
  if (last & 0x80) return std::unexpected(WireError::length_out_of_range());
  return v | (static_cast<std::uint64_t>(last & 1) << 63);
}

std::expected<std::size_t, WireError> WireReader::read_new_text(WireTextTable& table) {
  auto length = read_varint();
  if (!length) return std::unexpected(length.error());
  auto bytes = read_bytes(*length);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return std::unexpected(WireError::invalid_utf8());
  return table.add(text);
}

std::expected<std::string_view, WireError> WireReader::read_text(WireTextTable& table) {
  auto index = read_text_index(table);
  if (!index) return std::unexpected(index.error());
  return table.text(*index);
}

std::expected<const Keyword*, WireError> WireReader::read_keyword(WireTextTable& table) {
  auto index = read_text_index(table);
  if (!index) return std::unexpected(index.error());
  return &table.keyword(*index);
}

// The writer's intern table: open addressing over slots that point into one arena of text
// bytes, so that interning a new text costs no allocation of its own.
struct WireWriter::Interner {
  struct Slot {
    std::size_t hash = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::uint64_t id = 0;  // 0: empty slot
  };
  std::string arena;
  std::vector<Slot> slots = std::vector<Slot>(64);
  std::uint64_t count = 0;

  std::string_view text_of(const Slot& s) const noexcept {
    return std::string_view(arena).substr(s.offset, s.length);
  }

  Slot& find(std::string_view text, std::size_t hash) noexcept {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.id == 0 || (s.hash == hash && text_of(s) == text)) return s;
    }
  }

  // The text's id, or 0 after giving it the next id.
  std::uint64_t intern(std::string_view text) {
    const std::size_t hash = text_hash(text);
    Slot& s = find(text, hash);
    if (s.id != 0) return s.id;
    s = Slot{hash, arena.size(), text.size(), ++count};
    arena.append(text);
    // Keep the table at most half full so probes stay short.
    if (count * 2 > slots.size()) rehash();
    return 0;
  }

  void rehash() {
    std::vector<Slot> old(slots.size() * 2);
    old.swap(slots);
    const std::size_t mask = slots.size() - 1;
    for (const Slot& s : old) {
      if (s.id == 0) continue;
      std::size_t i = s.hash & mask;
      while (slots[i].id != 0)
        i = (i + 1) & mask;
      slots[i] = s;
    }
  }
};

WireWriter::WireWriter() : interner_(std::make_unique<Interner>()) {}
WireWriter::~WireWriter() = default;

void WireWriter::reserve_more(std::size_t n) {
  buffer_.resize(std::max({buffer_.size() * 2, size_ + n, std::size_t{256}}));
}

void WireWriter::write_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
}

void WireWriter::write_text(std::string_view text) {
  if (const std::uint64_t id = interner_->intern(text); id != 0) {
    write_varint(id);
    return;
  }
  write_byte(0);
  write_varint(text.size());
  write_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::vector<std::uint8_t> WireWriter::take() {
  buffer_.resize(size_);
  size_ = 0;
  std::vector<std::uint8_t> out;
  out.swap(buffer_);
  return out;
}

}  // namespace tavoro::core
