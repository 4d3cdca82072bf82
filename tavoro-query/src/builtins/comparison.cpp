#include <algorithm>

#include "builtins/builtin_ops.hpp"
#include "tavoro/query/builtins/compare_values.hpp"

namespace tavoro::query::builtins {

using core::DatomKind;
using core::DatomValue;

namespace {

bool any_sealed(Args args) noexcept {
  return first_sealed(args) != nullptr;
}

// Equal by compare_values; a pair that cannot be compared counts as unequal.
bool compares_equal(const DatomValue& a, const DatomValue& b) {
  const auto order = compare_values(a, b);
  return order.has_value() && *order == 0;
}

}  // namespace

TestOutcome compare_chain(ChainOp op, Args args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto order = compare_values(args[i - 1], args[i]);
    if (!order.has_value()) {
      // A value the reader may not see makes the comparison false rather than failing the
      // query, so rows with protected values simply drop out.
      if (order.error().kind == QueryEngineError::Kind::ProtectionUnreadable) return false;
      return std::unexpected(order.error());
    }
    if (!satisfies(op, *order)) return false;
  }
  return true;
}

bool all_equal(Args args) {
  if (any_sealed(args)) return false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!compares_equal(args[i - 1], args[i])) return false;
  }
  return true;
}

bool some_unequal(Args args) {
  // Sealed values are neither equal nor unequal to anything a reader without the key can name.
  if (any_sealed(args)) return false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!compares_equal(args[i - 1], args[i])) return true;
  }
  return false;
}

const DatomValue* first_sealed(Args args) noexcept {
  const auto it =
      std::ranges::find_if(args, [](const DatomValue& v) { return v.is(DatomKind::Sealed); });
  return it == args.end() ? nullptr : &*it;
}

QueryEngineError unreadable(const DatomValue& sealed) {
  return QueryEngineError::protection_unreadable(sealed.as_sealed().class_id.value);
}

ValueOutcome pick_extreme(bool greatest, Args args) {
  const DatomValue* best = &args[0];
  for (const DatomValue& next : args.subspan(1)) {
    const auto order = compare_values(next, *best);
    if (!order.has_value()) return std::unexpected(order.error());
    // Equal values never replace, so the earliest of equal extremes wins with its own kind.
    if (greatest ? *order > 0 : *order < 0) best = &next;
  }
  return *best;
}

ValueOutcome extreme(std::string_view name, bool greatest, Args args) {
  if (args.empty()) return std::unexpected(wrong_arity(name));
  // A sealed value is reported even when an earlier pair could not be compared.
  if (const DatomValue* sealed = first_sealed(args)) return std::unexpected(unreadable(*sealed));
  return pick_extreme(greatest, args);
}

}  // namespace tavoro::query::builtins
