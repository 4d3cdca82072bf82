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

// Writes the key of `x` at `out` and returns its size when its value takes one word; the slot of
// such an entry is the value's order word, so no datom is made. Returns 0, writing nothing, for a
// referenced value.
std::size_t put_word_entry_key(core::IndexKind kind, bool full, const IndexEntry& x,
                               char* out) noexcept {
  if (x.referenced()) return 0;
  char* at = out;
  auto value = [&] { at += core::encode_sortable_word(x.kind(), x.slot(), at); };
  switch (kind) {
    case core::IndexKind::Eavt:
      put_word(x.e().value, at);
      put_word(x.a().value, at);
      value();
      break;
    case core::IndexKind::Aevt:
      put_word(x.a().value, at);
      put_word(x.e().value, at);
      value();
      break;
    case core::IndexKind::Avet:
      put_word(x.a().value, at);
      value();
      put_word(x.e().value, at);
      break;
    case core::IndexKind::Vaet:
      value();
      put_word(x.a().value, at);
      put_word(x.e().value, at);
      break;
  }
  if (full) put_word(x.tail(), at);
  return static_cast<std::size_t>(at - out);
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
  const std::size_t limit = std::min<std::size_t>(rest.size(), run_limit_);
  run_at_ = 0;
  run_count_ = 0;
  // The run ends early at a referenced value, whose key comes from its datom.
  for (std::size_t i = 0; i < limit; ++i) {
    const std::size_t size =
        put_word_entry_key(at_.kind(), at_.full(), rest[i], run_keys_.data() + i * kMaxWordKey);
    if (size == 0) break;
    run_sizes_[i] = static_cast<std::uint8_t>(size);
    ++run_count_;
  }
  run_limit_ = std::min(2 * run_limit_, tree_detail::kLeafSlots);
}

IndexCursor IndexMap::lower_bound(std::string_view key) const {
  std::array<char, IndexCursor::kMaxWordKey> word;
  std::string spilled;
  auto below = [&](const IndexEntry& x) {
    const std::size_t size = put_word_entry_key(tree_.kind(), tree_.full(), x, word.data());
    if (size != 0) return std::string_view(word.data(), size) < key;
    spilled.clear();
    append_datom_key(tree_.kind(), tree_.full(), x.datom(), spilled);
    return spilled < key;
  };
  return tree_.lower_bound(below);
}

}  // namespace tavoro::db
