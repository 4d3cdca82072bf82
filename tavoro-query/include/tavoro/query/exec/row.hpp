// Rows: what the evaluator's relations are made of. A row binds some variables of the run to
// typed values; a relation between clauses is a list of rows kept sorted by row_order and free of
// duplicates. Rows of one list need not bind the same variables.
//
// A row is an array of values indexed by VarId (see VariableTable): no per-row map of names.
// Its slots and a word of bound flags per 64 of them share one allocation, and the row itself is
// a pointer and a width. Rows are values; copying one shares the payloads of its strings, byte
// strings and sealed bodies.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/query/exec/variable_table.hpp"
#include "tavoro/query/plan/bound_set.hpp"

namespace tavoro::query {

class Row {
 public:
  // A row that binds nothing.
  Row() = default;
  // Room for `width` variables (usually the run's table size), none bound.
  explicit Row(std::size_t width);
  Row(const Row& other);
  Row(Row&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)), width_(std::exchange(other.width_, 0)) {}
  Row& operator=(const Row& other);
  Row& operator=(Row&& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(width_, other.width_);
    return *this;
  }
  ~Row() {
    if (slots_ != nullptr) release(slots_, width_);
  }

  // The value bound to `id`, or null. The pointer lives until the row is next changed.
  [[nodiscard]] const core::DatomValue* get(VarId id) const noexcept {
    return id < width_ && bound_bit(id) ? slots_ + id : nullptr;
  }
  [[nodiscard]] bool binds(VarId id) const noexcept { return get(id) != nullptr; }
  // Binds `id` to `value`, replacing any earlier value (the driver's input bindings overwrite).
  void set(VarId id, core::DatomValue value) {
    if (id >= width_) widen(std::size_t{id} + 1);
    std::uint64_t& word = bound_words(slots_, width_)[id / 64];
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    if ((word & bit) != 0) {
      slots_[id] = std::move(value);
    } else {
      std::construct_at(slots_ + id, std::move(value));
      word |= bit;
    }
  }
  // True when the row binds some variable after `id` (ids in name order).
  [[nodiscard]] bool binds_after(VarId id) const noexcept;
  // The number of slots; slots beyond it are unbound.
  [[nodiscard]] std::size_t width() const noexcept { return width_; }

  // The same variables bound, each pair of values equal by datom_value_eq (Long 5 and Ref 5
  // differ here although they unify).
  friend bool operator==(const Row& a, const Row& b) noexcept;
  friend bool rows_bind_alike(std::span<const Row> rows) noexcept;

 private:
  // The bound flags of `width` slots sit in the words just before the slots. Only bound slots
  // hold a constructed value.
  static std::size_t flag_words(std::size_t width) noexcept { return (width + 63) / 64; }
  static std::uint64_t* bound_words(core::DatomValue* slots, std::size_t width) noexcept {
    return reinterpret_cast<std::uint64_t*>(slots) - flag_words(width);
  }
  [[nodiscard]] bool bound_bit(VarId id) const noexcept {
    const auto* words = bound_words(slots_, width_);
    return (words[id / 64] >> (id % 64) & 1) != 0;
  }
  // Slots for `width` variables, none bound. REQUIRES: width > 0.
  static core::DatomValue* allocate(std::size_t width);
  static void release(core::DatomValue* slots, std::size_t width) noexcept;
  void widen(std::size_t width);

  core::DatomValue* slots_ = nullptr;
  std::uint32_t width_ = 0;
};

// Gives the blocks of rows freed on the calling thread, kept for its next rows, back to the
// allocator when they take more than `keep_at_most` bytes. The blocks of a large relation lie
// scattered over memory once its rows are sorted and dropped, and the rows of the next run
// would be made in them.
void trim_kept_row_blocks(std::size_t keep_at_most) noexcept;

// The total order of rows: their bound variables walked pairwise in ascending name order; at the
// first pair that differs the names decide by bytes, equal names by datom_value_cmp; a row that
// runs out of variables first is the smaller.
[[nodiscard]] std::strong_ordering row_order(const Row& a, const Row& b) noexcept;

// Sorts `rows` by row_order and drops every row equal to the one before it; lists of fewer than
// two rows are left as they are.
void sort_rows(std::vector<Row>& rows);

// True when every row of `rows` binds the same variables (also for an empty list).
[[nodiscard]] bool rows_bind_alike(std::span<const Row> rows) noexcept;

// The value matching of every join: equal values of one kind (doubles by bits, sealed values by
// class, epoch, type and body), plus a Long against a Ref of the same number when the long is not
// negative, and a Long against an Instant of the same number. Symmetric.
[[nodiscard]] bool values_unify(const core::DatomValue& a, const core::DatomValue& b) noexcept;

// Binds `id` to `value` in place: when the row already binds it, true when the values unify (the
// existing value stays); otherwise the value is added and the answer is true.
[[nodiscard]] bool unify_or_bind(Row& row, VarId id, const core::DatomValue& value);

// The row with `id` bound to `value` (see unify_or_bind), or absent when it binds `id` to a value
// that does not unify.
[[nodiscard]] std::optional<Row> bind_variable(Row row, VarId id, const core::DatomValue& value);

// The row with each named target bound to the value at its position (unnamed targets are
// skipped; a name given twice must receive unifying values); absent when the two lists differ in
// length or a binding does not fit.
[[nodiscard]] std::optional<Row> bind_targets(Row row,
                                              std::span<const std::optional<VarId>> targets,
                                              std::span<const core::DatomValue> values);

// The name and a copy of the value when the row binds `name`.
[[nodiscard]] std::optional<std::pair<std::string, core::DatomValue>> lookup_row_variable(
    const VariableTable& table, const Row& row, std::string_view name);

// A new row holding only the listed variables that `row` binds.
[[nodiscard]] Row restrict_row(const Row& row, std::span<const VarId> ids);

// The names every row of `rows` binds (none for an empty list): the planner's starting set.
[[nodiscard]] BoundSet bound_variables(const VariableTable& table, std::span<const Row> rows);

// {?a: Long(1), ?b: Str("x")}, variables in name order; for diagnostics and tests.
void debug_row(const VariableTable& table, const Row& row, std::string& out);
[[nodiscard]] std::string row_debug_string(const VariableTable& table, const Row& row);

}  // namespace tavoro::query
