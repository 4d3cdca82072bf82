// The pieces a grouped projection is made of: the cells of its result rows, and the tables that
// tell its key values and their tuples apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "aggregate/running_aggregate.hpp"
#include "exec/value_hash.hpp"
#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/aggregate/aggregate.hpp"
#include "tavoro/query/plan/query.hpp"

namespace tavoro::query::detail {

using core::DatomValue;

// One find element's contribution to a result row before rendering: a plain value, or an
// aggregate's result.
using Cell = std::variant<DatomValue, AggregateResult>;
using CellRow = std::vector<Cell>;

// The find elements of a grouped projection by role: the positions of the plain ones (the
// group's key) and of the aggregates, each aggregate with its running form as yet empty.
struct GroupedElements {
  std::vector<std::size_t> keys;
  std::vector<std::size_t> aggregated;
  std::vector<RunningAggregate> fresh;
};
// Absent when an aggregate has no running form.
[[nodiscard]] std::optional<GroupedElements> grouped_elements(
    std::span<const FindElement> elements);

// Open addressing over the distinct values of one column, found by hash and equality.
class DistinctValues {
 public:
  explicit DistinctValues(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2)
      capacity *= 2;
    slots_.assign(capacity, kEmpty);
    hashes_.resize(capacity);
  }

  // The id of `value`, a new one (the count so far) when it was not seen before. `value` is
  // borrowed and must outlive this table.
  std::uint32_t id(const DatomValue* value) { return find(value, false); }
  // As id, for a value that need not outlive this table: a new one is kept as a copy.
  std::uint32_t id_of_copy(const DatomValue& value) { return find(&value, true); }

  [[nodiscard]] const std::vector<const DatomValue*>& distinct() const noexcept {
    return distinct_;
  }

 private:
  std::uint32_t find(const DatomValue* value, bool copy) {
    // Texts are usually shared by the datoms that hold them: a buffer met before is known by its
    // address (and the kind reading it), without hashing its bytes. Not a copied value's: its
    // buffer need not outlive the call, and another text could take its address later.
    const char* buffer = nullptr;
    std::size_t line = 0;
    if (!copy && (value->is(core::DatomKind::Str) || value->is(core::DatomKind::Bytes))) {
      buffer = value->shared_bytes().view().data();
      line = (reinterpret_cast<std::uintptr_t>(buffer) * 0x9e3779b97f4a7c15ull) >> kLineShift;
      const BufferLine& seen = buffers_[line];
      if (buffer != nullptr && seen.buffer == buffer && seen.kind == value->kind()) return seen.id;
    }
    const std::uint32_t found = lookup(value, copy);
    if (buffer != nullptr) buffers_[line] = {buffer, value->kind(), found};
    return found;
  }

  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  // 256 lines, picked by the top bits of the buffer's address times a large odd number.
  static constexpr unsigned kLineShift = 56;
  static constexpr std::size_t kBufferLines = std::size_t{1} << (64 - kLineShift);

  struct BufferLine {
    const char* buffer = nullptr;
    core::DatomKind kind = core::DatomKind::Bool;
    std::uint32_t id = 0;
  };

  std::uint32_t lookup(const DatomValue* value, bool copy) {
    if (distinct_.size() * 2 >= slots_.size()) grow();
    const std::size_t hash = detail::datom_value_hash(*value);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(hash) & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == kEmpty) {
        slots_[i] = static_cast<std::uint32_t>(distinct_.size());
        hashes_[i] = hash;
        distinct_.push_back(copy ? &kept_.emplace_back(*value) : value);
        return slots_[i];
      }
      if (hashes_[i] == hash && *distinct_[slot] == *value) return slot;
    }
  }

  static std::size_t mix(std::size_t hash) noexcept { return (hash * 0x9e3779b97f4a7c15ull) >> 16; }

  void grow() {
    std::vector<std::uint32_t> slots(slots_.size() * 2, kEmpty);
    std::vector<std::size_t> hashes(slots.size());
    const std::size_t mask = slots.size() - 1;
    for (std::size_t j = 0; j < slots_.size(); ++j) {
      if (slots_[j] == kEmpty) continue;
      std::size_t i = mix(hashes_[j]) & mask;
      while (slots[i] != kEmpty)
        i = (i + 1) & mask;
      slots[i] = slots_[j];
      hashes[i] = hashes_[j];
    }
    slots_ = std::move(slots);
    hashes_ = std::move(hashes);
  }

  std::vector<std::uint32_t> slots_;
  std::vector<std::size_t> hashes_;
  std::vector<const DatomValue*> distinct_;
  // The values taken by id_of_copy; a deque keeps them in place.
  std::deque<DatomValue> kept_;
  std::array<BufferLine, kBufferLines> buffers_{};
};

// The ids of the values of one column last met in datoms, by their kind and slot (equal slots
// of one kind are one value; a referenced one's slot is its address), so that a value met again
// is known without reading it. Two lines a set, both looked at without a branch: the few distinct
// values a column usually has would otherwise keep evicting those whose slots pick the same line.
class SlotIds {
 public:
  static constexpr std::uint32_t kUnknown = 0xffffffffu;

  SlotIds() { clear(); }

  // The id kept for the value of `kind` with slot `word`, or kUnknown.
  [[nodiscard]] std::uint32_t find(core::DatomKind kind, std::uint64_t word) const noexcept {
    const Line* set = set_of(word);
    const auto k = static_cast<std::uint8_t>(kind);
    const bool second = (set[1].word == word) & (set[1].kind == k);
    const bool first = (set[0].word == word) & (set[0].kind == k);
    const std::uint32_t id = second ? set[1].id : kUnknown;
    return first ? set[0].id : id;
  }
  // Keeps `id` for the value of `kind` with slot `word` in the line of its set kept last,
  // moving what that line held to the other; returns `id`.
  std::uint32_t keep(core::DatomKind kind, std::uint64_t word, std::uint32_t id) noexcept {
    Line* set = set_of(word);
    set[1] = set[0];
    set[0] = {word, id, static_cast<std::uint8_t>(kind)};
    return id;
  }
  void clear() noexcept { lines_.fill(Line{}); }

 private:
  // 256 sets, picked by the top bits of the slot times a large odd number.
  static constexpr unsigned kSetShift = 56;
  static constexpr std::uint8_t kNoKind = 0xff;
  struct Line {
    std::uint64_t word = 0;
    std::uint32_t id = kUnknown;
    std::uint8_t kind = kNoKind;  // no kind's number: an unused line matches nothing
  };

  [[nodiscard]] const Line* set_of(std::uint64_t word) const noexcept {
    return lines_.data() + 2 * ((word * 0x9e3779b97f4a7c15ull) >> kSetShift);
  }
  Line* set_of(std::uint64_t word) noexcept {
    return lines_.data() + 2 * ((word * 0x9e3779b97f4a7c15ull) >> kSetShift);
  }

  std::array<Line, 2 * (std::size_t{1} << (64 - kSetShift))> lines_;
};

// Groups told apart by the ids their key values have in their columns: open addressing over the
// id tuples, each group numbered in the order it was first met.
class GroupTable {
 public:
  explicit GroupTable(std::size_t width) : width_(width), slots_(64, kEmpty) {}

  // The number of the group whose key has the ids `key`, a new one when it was not met before.
  std::uint32_t group(std::span<const std::uint32_t> key) {
    if (size() * 2 >= slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == kEmpty) {
        slots_[i] = static_cast<std::uint32_t>(size());
        keys_.insert(keys_.end(), key.begin(), key.end());
        return slots_[i];
      }
      if (std::ranges::equal(key, std::span(keys_).subspan(std::size_t{slot} * width_, width_)))
        return slot;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;

  [[nodiscard]] std::size_t size() const noexcept { return keys_.size() / width_; }

  static std::size_t hash(std::span<const std::uint32_t> key) noexcept {
    std::size_t h = key.size();
    for (const std::uint32_t id : key)
      h = detail::hash_combine(h, id);
    return h;
  }

  void grow() {
    std::vector<std::uint32_t> slots(slots_.size() * 2, kEmpty);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t g = 0; g < size(); ++g) {
      std::size_t i = hash(std::span(keys_).subspan(g * width_, width_)) & mask;
      while (slots[i] != kEmpty)
        i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(g);
    }
    slots_ = std::move(slots);
  }

  std::size_t width_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint32_t> keys_;
};

// The positions of `values` ordered by datom_value_cmp; the values are distinct.
[[nodiscard]] std::vector<std::uint32_t> value_ranks(const std::vector<const DatomValue*>& values);

// The numbers of `groups` groups ordered by their keys: `group_keys` holds each group's key as
// the ids its values have in `key_values`, one per column, group after group; keys compare
// column by column by datom_value_cmp.
[[nodiscard]] std::vector<std::uint32_t> groups_in_key_order(
    std::span<const DistinctValues> key_values, std::span<const std::uint32_t> group_keys,
    std::size_t groups);

}  // namespace tavoro::query::detail
