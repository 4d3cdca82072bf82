#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "tavoro/db/index_set.hpp"

namespace tavoro::db {

namespace {

void append_datom_key(core::IndexKind kind, bool full, const core::Datom& datom, std::string& out) {
  if (full) {
    core::append_index_key(kind, datom, out);
  } else {
    append_current_key(kind, datom, out);
  }
}

// Writes `word` as 8 big-endian bytes at `at` and moves past them.
void put_word(std::uint64_t word, char*& at) noexcept {
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  std::memcpy(at, &word, 8);
  at += 8;
}

// Writes the key of `x` in index Kind at `out` and returns its size when its value takes one
// word; the slot of such an entry is the value's order word, so no datom is made. Returns 0,
// writing nothing, for a referenced value.
template <core::IndexKind Kind>
std::size_t put_word_entry_key(bool full, const IndexEntry& x, char* out) noexcept {
  if (x.referenced()) return 0;
  char* at = out;
  auto value = [&] { at += core::encode_sortable_word(x.kind(), x.slot(), at); };
  if constexpr (Kind == core::IndexKind::Eavt) {
    put_word(x.e().value, at);
    put_word(x.a().value, at);
    value();
  } else if constexpr (Kind == core::IndexKind::Aevt) {
    put_word(x.a().value, at);
    put_word(x.e().value, at);
    value();
  } else if constexpr (Kind == core::IndexKind::Avet) {
    put_word(x.a().value, at);
    value();
    put_word(x.e().value, at);
  } else {
    value();
    put_word(x.a().value, at);
    put_word(x.e().value, at);
  }
  if (full) put_word(x.tail(), at);
  return static_cast<std::size_t>(at - out);
}

// Writes the keys of the leading entries whose values take one word, entry i's at
// keys + i * stride and its size at sizes[i]; returns how many, stopping at a referenced value.
template <core::IndexKind Kind>
std::size_t put_word_keys(bool full, std::span<const IndexEntry> entries, char* keys,
                          std::size_t stride, std::uint8_t* sizes) noexcept {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t size = put_word_entry_key<Kind>(full, entries[i], keys + i * stride);
    if (size == 0) return i;
    sizes[i] = static_cast<std::uint8_t>(size);
  }
  return entries.size();
}

std::size_t put_word_keys(core::IndexKind kind, bool full, std::span<const IndexEntry> entries,
                          char* keys, std::size_t stride, std::uint8_t* sizes) noexcept {
  switch (kind) {
    case core::IndexKind::Eavt:
      return put_word_keys<core::IndexKind::Eavt>(full, entries, keys, stride, sizes);
    case core::IndexKind::Aevt:
      return put_word_keys<core::IndexKind::Aevt>(full, entries, keys, stride, sizes);
    case core::IndexKind::Avet:
      return put_word_keys<core::IndexKind::Avet>(full, entries, keys, stride, sizes);
    case core::IndexKind::Vaet:
      return put_word_keys<core::IndexKind::Vaet>(full, entries, keys, stride, sizes);
  }
  return 0;
}

}  // namespace

std::string_view IndexCursor::key_past_run() const {
  if (!spilled_made_) {
    encode_run();
    if (run_count_ != 0) return key();
    // A referenced value: the key is encoded from the datom value() hands out, made once for
    // both.
    spilled_key_.clear();
    append_datom_key(at_.kind(), at_.full(), *value(), spilled_key_);
    spilled_made_ = true;
  }
  return spilled_key_;
}

void IndexCursor::encode_run() const {
  const std::span<const IndexEntry> rest = at_.rest_of_leaf();
  // The run ends early at a referenced value, whose key comes from its datom.
  run_count_ = static_cast<std::uint32_t>(put_word_keys(
      at_.kind(), at_.full(), rest.first(std::min<std::size_t>(rest.size(), run_limit_)),
      run_keys_.data(), kMaxWordKey, run_sizes_.data()));
  run_at_ = 0;
  run_limit_ = std::min(2 * run_limit_, tree_detail::kLeafSlots);
}

IndexCursor IndexMap::lower_bound(std::string_view key) const {
  std::array<char, IndexCursor::kMaxWordKey> word;
  std::string spilled;
  auto below = [&](const IndexEntry& x) {
    std::uint8_t size = 0;
    if (put_word_keys(tree_.kind(), tree_.full(), {&x, 1}, word.data(), 0, &size) != 0)
      return std::string_view(word.data(), size) < key;
    spilled.clear();
    append_datom_key(tree_.kind(), tree_.full(), x.datom(), spilled);
    return spilled < key;
  };
  return tree_.lower_bound(below);
}

}  // namespace tavoro::db
