#include "tavoro/query/exec/slot_table.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "value_hash.hpp"

namespace tavoro::query {

std::uint64_t SlotTable::hash(SlotTuple tuple) noexcept {
  std::uint64_t h = tuple.size();
  for (const std::uint64_t slot : tuple)
    h = detail::hash_combine(h, slot);
  return h;
}

namespace detail {

void admit_tuple(std::size_t& width, std::size_t count, std::size_t tuple_width) {
  if (count == 0) {
    width = tuple_width;
  } else if (tuple_width != width) {
    throw std::logic_error("tuples of different widths in one set");
  }
  if (count >= std::numeric_limits<std::uint32_t>::max() - 1)
    throw std::length_error("too many tuples in one set");
}

}  // namespace detail

bool SlotTable::equals(std::size_t index, SlotTuple tuple) const noexcept {
  // Tuples are a few slots wide: a plain loop beats a call to memcmp.
  const std::uint64_t* stored = slots_.data() + index * width_;
  for (std::size_t i = 0; i < width_; ++i) {
    if (stored[i] != tuple[i]) return false;
  }
  return true;
}

std::uint64_t* SlotTable::widen(std::uint64_t slot, std::size_t coming) {
  const std::uint64_t word = slot / 64;
  if (bits_.empty()) {
    base_ = word;
    bits_.assign(1, 0);
    return bits_.data();
  }
  const std::uint64_t end = base_ + bits_.size();
  const std::uint64_t span = word < base_ ? end - word : word + 1 - base_;
  const std::uint64_t limit = kDenseWords + 2 * (count_ + coming);
  if (span > limit) return nullptr;
  // Grown by at least its size, so that a table met in falling or rising order grows in few
  // steps; never past the limit or below slot 0.
  const auto grow = static_cast<std::uint64_t>(bits_.size());
  if (word < base_) {
    const std::uint64_t low =
        std::max(std::min(word, base_ > grow ? base_ - grow : 0), end > limit ? end - limit : 0);
    bits_.insert(bits_.begin(), static_cast<std::size_t>(base_ - low), 0);
    base_ = low;
  } else {
    bits_.resize(static_cast<std::size_t>(std::min(std::max(span, 2 * grow), limit)));
  }
  return &bits_[word - base_];
}

bool SlotTable::insert(SlotTuple tuple) {
  if (count_ == 0 || tuple.size() != width_ || count_ >= kMaxCheckedCount) {
    detail::admit_tuple(width_, count_, tuple.size());
    // Most sets stay small: room for those a walk finds, taken at once, spares the steps of
    // growing one tuple at a time.
    if (count_ == 0) slots_.reserve(detail::TupleIndex::kUnindexed * width_);
  }
  if (width_ == 1 && dense_) {
    const std::uint64_t slot = tuple[0];
    if (std::uint64_t* word = dense_word(slot)) {
      const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
      if ((*word & bit) != 0) return false;
      *word |= bit;
      slots_.push_back(slot);
      ++count_;
      return true;
    }
    // Too sparse for a bitmap: the hash index takes over.
    dense_ = false;
    bits_ = {};
  }
  if (!index_.built()) {
    for (std::size_t index = 0; index < count_; ++index) {
      if (equals(index, tuple)) return false;
    }
  }
  if (index_.built() || count_ >= detail::TupleIndex::kUnindexed) {
    index_.make_room(count_,
                     [this](std::size_t index) { return SlotTable::hash(this->tuple(index)); });
    const std::uint64_t hash = SlotTable::hash(tuple);
    const std::size_t at =
        index_.probe(hash, [&](std::uint32_t index) { return equals(index, tuple); });
    if (index_.at(at) != detail::TupleIndex::kEmpty) return false;
    index_.place(at, count_, hash);
  }
  for (const std::uint64_t slot : tuple)
    slots_.push_back(slot);
  ++count_;
  return true;
}

std::size_t SlotTable::insert_column(const SlotTable& from, std::size_t column, std::size_t begin,
                                     std::size_t end) {
  if (begin >= end) return 0;
  if (count_ == 0 || width_ != 1) detail::admit_tuple(width_, count_, 1);
  // A one-slot table holds each of its own tuples already.
  if (&from == this) return 0;
  const std::uint64_t* source = from.slots_.data();
  const std::size_t stride = from.width_;
  // The tuples of a one-slot set are distinct: into an empty table they all go.
  if (count_ == 0 && stride == 1) slots_.reserve(end - begin);
  std::size_t added = 0;
  std::size_t t = begin;
  if (dense_ && count_ + (end - begin) < kMaxCheckedCount) {
    // The bitmap of insert, without its per-tuple checks.
    for (; t < end; ++t) {
      const std::uint64_t slot = source[t * stride + column];
      std::uint64_t* word = dense_word(slot, end - t);
      if (word == nullptr) break;
      const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
      if ((*word & bit) != 0) continue;
      *word |= bit;
      slots_.push_back(slot);
      ++count_;
      ++added;
    }
  }
  // The rest (a sparse slot, or a table the index finds) one by one.
  for (; t < end; ++t) {
    const std::uint64_t slot = source[t * stride + column];
    if (insert(SlotTuple(&slot, 1))) ++added;
  }
  return added;
}

}  // namespace tavoro::query
