#include "tavoro/query/exec/row.hpp"

#include <algorithm>

namespace tavoro::query {

using core::DatomKind;
using core::DatomValue;

void Row::set(VarId id, DatomValue value) {
  if (id >= slots_.size()) slots_.resize(std::size_t{id} + 1);
  slots_[id] = std::move(value);
}

bool Row::binds_after(VarId id) const noexcept {
  for (std::size_t i = std::size_t{id} + 1; i < slots_.size(); ++i) {
    if (slots_[i]) return true;
  }
  return false;
}

bool operator==(const Row& a, const Row& b) noexcept {
  return row_order(a, b) == 0;
}

std::strong_ordering row_order(const Row& a, const Row& b) noexcept {
  const std::size_t width = std::max(a.width(), b.width());
  for (std::size_t i = 0; i < width; ++i) {
    const auto id = static_cast<VarId>(i);
    const DatomValue* x = a.get(id);
    const DatomValue* y = b.get(id);
    if (x != nullptr && y != nullptr) {
      const auto c = core::datom_value_cmp(*x, *y);
      if (c != 0) return c;
    } else if (x != nullptr) {
      // Only `a` binds this variable. If `b` binds a later one, that name sorts after this
      // one and `a` is smaller; if `b` has run out of variables, `b` is smaller.
      return b.binds_after(id) ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (y != nullptr) {
      return a.binds_after(id) ? std::strong_ordering::greater : std::strong_ordering::less;
    }
  }
  return std::strong_ordering::equal;
}

void sort_rows(std::vector<Row>& rows) {
  if (rows.size() < 2) return;
  // Scans often leave rows in order already; then one pass shows there is nothing to do.
  const auto ascending = [](const Row& a, const Row& b) { return row_order(a, b) < 0; };
  if (std::adjacent_find(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        return !ascending(a, b);
      }) == rows.end())
    return;
  std::sort(rows.begin(), rows.end(), ascending);
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

bool rows_bind_alike(std::span<const Row> rows) noexcept {
  if (rows.empty()) return true;
  const Row& first = rows.front();
  for (const Row& row : rows.subspan(1)) {
    const std::size_t width = std::max(first.width(), row.width());
    for (std::size_t i = 0; i < width; ++i) {
      const auto id = static_cast<VarId>(i);
      if (first.binds(id) != row.binds(id)) return false;
    }
  }
  return true;
}

namespace {

// A long and a number-like value (a ref or an instant) meet when the numbers agree.
bool long_meets(std::int64_t n, const DatomValue& other) noexcept {
  if (other.is(DatomKind::Ref))
    return n >= 0 && static_cast<std::uint64_t>(n) == other.as_ref().value;
  if (other.is(DatomKind::Instant)) return n == other.as_instant();
  return false;
}

}  // namespace

bool values_unify(const DatomValue& a, const DatomValue& b) noexcept {
  if (a.kind() == b.kind()) return core::datom_value_eq(a, b);
  if (a.is(DatomKind::Long)) return long_meets(a.as_long(), b);
  if (b.is(DatomKind::Long)) return long_meets(b.as_long(), a);
  return false;
}

bool unify_or_bind(Row& row, VarId id, const DatomValue& value) {
  if (const DatomValue* bound = row.get(id)) return values_unify(*bound, value);
  row.set(id, value);
  return true;
}

std::optional<Row> bind_variable(Row row, VarId id, const DatomValue& value) {
  if (!unify_or_bind(row, id, value)) return std::nullopt;
  return row;
}

std::optional<Row> bind_targets(Row row, std::span<const std::optional<VarId>> targets,
                                std::span<const DatomValue> values) {
  if (targets.size() != values.size()) return std::nullopt;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i] && !unify_or_bind(row, *targets[i], values[i])) return std::nullopt;
  }
  return row;
}

std::optional<std::pair<std::string, DatomValue>> lookup_row_variable(const VariableTable& table,
                                                                      const Row& row,
                                                                      std::string_view name) {
  const auto id = table.find(name);
  if (!id) return std::nullopt;
  const DatomValue* value = row.get(*id);
  if (value == nullptr) return std::nullopt;
  return std::pair{std::string(name), *value};
}

Row restrict_row(const Row& row, std::span<const VarId> ids) {
  Row out(row.width());
  for (const VarId id : ids) {
    if (const DatomValue* value = row.get(id)) out.set(id, *value);
  }
  return out;
}

BoundSet bound_variables(const VariableTable& table, std::span<const Row> rows) {
  BoundSet bound;
  if (rows.empty()) return bound;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto id = static_cast<VarId>(i);
    const bool everywhere =
        std::all_of(rows.begin(), rows.end(), [id](const Row& row) { return row.binds(id); });
    if (everywhere) bound.insert(table.name(id));
  }
  return bound;
}

void debug_row(const VariableTable& table, const Row& row, std::string& out) {
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < row.width(); ++i) {
    const DatomValue* value = row.get(static_cast<VarId>(i));
    if (value == nullptr) continue;
    if (!first) out += ", ";
    first = false;
    out += i < table.size() ? table.name(static_cast<VarId>(i)) : "?#" + std::to_string(i);
    out += ": ";
    core::debug_datom_value(*value, out);
  }
  out += '}';
}

std::string row_debug_string(const VariableTable& table, const Row& row) {
  std::string out;
  debug_row(table, row, out);
  return out;
}

}  // namespace tavoro::query
