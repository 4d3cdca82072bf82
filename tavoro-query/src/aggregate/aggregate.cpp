/*
 * Applies one named aggregate to the gathered values of a group. The name is looked up in a fixed
 * table, aggregates that read their values are refused when one is sealed, and then the presence
 * of a count selects between the plain forms and the count forms. Each form answers with a scalar,
 * a vector or a set, or passes an error up unchanged. Nothing is kept between calls and the input
 * span is not modified: forms that need an order sort a copy.
 */
#include "tavoro/query/aggregate/aggregate.hpp"

#include <algorithm>
#include <cmath>

#include "builtins/builtin_ops.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/query/aggregate/value_sort.hpp"

namespace tavoro::query {

using core::DatomKind;
using core::DatomValue;

namespace {

using Values = std::span<const DatomValue>;
using Outcome = std::expected<AggregateResult, QueryEngineError>;

enum class Agg : std::uint8_t {
  Count,
  CountDistinct,
  Distinct,
  Sum,
  Avg,
  Median,
  Min,
  Max,
  Stddev,
  Variance,
  // Has a count form only; plain_form answers it with the unknown-aggregate error.
  Sample,
};

struct Entry {
  std::string_view name;
  Agg agg;
  // Whether the aggregate refuses sealed values: every one that reads what the values are.
  bool reads_values;
};

// Distinct, count-distinct and sample do order the values, yet can take sealed ones, because
// sort_values falls back to the total order of typed values once one is sealed.
constexpr Entry kAggregates[] = {
    {"count", Agg::Count, false},
    {"count-distinct", Agg::CountDistinct, false},
    {"distinct", Agg::Distinct, false},
    {"sum", Agg::Sum, true},
    {"avg", Agg::Avg, true},
    {"median", Agg::Median, true},
    {"min", Agg::Min, true},
    {"max", Agg::Max, true},
    {"stddev", Agg::Stddev, true},
    {"variance", Agg::Variance, true},
    {"sample", Agg::Sample, false},
};

// Exact, case-sensitive match. The pointer leads into the static table, so it stays valid; null
// means the name is not there.
const Entry* find_aggregate(std::string_view name) noexcept {
  const auto it = std::ranges::find(kAggregates, name, &Entry::name);
  return it == std::end(kAggregates) ? nullptr : it;
}

QueryEngineError unknown_aggregate(std::string_view name) {
  return QueryEngineError::unsupported(core::render_message("unknown aggregate ({} \u2026)", name));
}

QueryEngineError of_no_values(std::string_view name) {
  return QueryEngineError::type(core::render_message("{} of no values", name));
}

QueryEngineError requires_numbers() {
  return QueryEngineError::type("aggregate requires numbers");
}

// Integers and doubles are summed apart, so an integer overflow is an error wherever the doubles
// stand in the list.
Outcome sum(Values values) {
  std::int64_t whole = 0;
  double fraction = 0.0;
  // Decides the kind of the answer: a single double, even 0.0, makes it a double. Longs alone, or
  // no values at all, give a long, so an empty group sums to 0.
  bool saw_double = false;
  for (const DatomValue& v : values) {
    if (v.is(DatomKind::Long)) {
      // Every partial sum has to fit, so the order matters: the largest long, 1, -1 fails at the
      // second value, while the largest long, -1, 1 succeeds.
      if (__builtin_add_overflow(whole, v.as_long(), &whole)) {
        return std::unexpected(QueryEngineError::type("sum overflowed"));
      }
    } else if (v.is(DatomKind::Double)) {
      fraction += v.as_double().value;
      saw_double = true;
    } else {
      return std::unexpected(QueryEngineError::type("sum requires numbers"));
    }
  }
  if (!saw_double) return AggregateResult::scalar(DatomValue::long_value(whole));
  // The longs are rounded once, as a total. For 2^53, 1, 1 and 0.5 the longs reach 2^53 + 2
  // exactly; adding each 1 to a double would have left 2^53.
  return AggregateResult::scalar(DatomValue::double_value(static_cast<double>(whole) + fraction));
}

// Longs and Doubles as doubles; anything else (Instants and Refs too) is refused.
std::expected<std::vector<double>, QueryEngineError> as_doubles(Values values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const DatomValue& v : values) {
    if (v.is(DatomKind::Long)) {
      // Longs beyond 2^53 in magnitude may round here, so their average and variance are
      // approximate, while a sum of longs alone stays exact.
      out.push_back(static_cast<double>(v.as_long()));
    } else if (v.is(DatomKind::Double)) {
      out.push_back(v.as_double().value);
    } else {
      return std::unexpected(requires_numbers());
    }
  }
  return out;
}

// Sums in list order from -0.0, so that a group of negative zeros keeps its sign.
double mean_of(const std::vector<double>& xs) {
  // Starting from 0.0 would lose the sign, since 0.0 + -0.0 is 0.0 but -0.0 + -0.0 is -0.0.
  double total = -0.0;
  for (double x : xs)
    total += x;
  // REQUIRES a non-empty list, as dividing by a size of 0 would give NaN; avg and spread both
  // refuse an empty group before calling.
  return total / static_cast<double>(xs.size());
}

Outcome avg(Values values) {
  if (values.empty()) return std::unexpected(QueryEngineError::type("avg of no values"));
  const auto xs = as_doubles(values);
  if (!xs.has_value()) return std::unexpected(xs.error());
  return AggregateResult::scalar(DatomValue::double_value(mean_of(*xs)));
}

// The population variance (divided by n), or its square root.
Outcome spread(std::string_view name, bool root, Values values) {
  if (values.empty()) return std::unexpected(of_no_values(name));
  const auto xs = as_doubles(values);
  if (!xs.has_value()) return std::unexpected(xs.error());
  // Two passes are needed, because each deviation is taken from the finished mean. For 1, 1, 5, 5
  // the mean is 3, the squares add to 16, the variance is 4 and the root is 2.
  const double mean = mean_of(*xs);
  double squares = -0.0;
  for (double x : *xs)
    squares += (x - mean) * (x - mean);
  const double variance = squares / static_cast<double>(xs->size());
  return AggregateResult::scalar(DatomValue::double_value(root ? std::sqrt(variance) : variance));
}

// The lower middle value with its own kind; no averaging.
Outcome median(Values values) {
  if (values.empty()) return std::unexpected(QueryEngineError::type("median of no values"));
  std::vector<DatomValue> sorted(values.begin(), values.end());
  if (auto ok = sort_values(sorted); !ok.has_value()) return std::unexpected(ok.error());
  // Four values give index 1 and five give index 2. The empty check above matters here too: size()
  // - 1 would wrap around for no values. No arithmetic is done on the values, so any that compare
  // with each other have a median.
  return AggregateResult::scalar(sorted[(sorted.size() - 1) / 2]);
}

Outcome extreme(std::string_view name, bool greatest, Values values) {
  // An empty group is an error for plain min and max, whereas count_form answers it with an empty
  // vector.
  if (values.empty()) return std::unexpected(of_no_values(name));
  auto best = builtins::pick_extreme(greatest, values);
  if (!best.has_value()) return std::unexpected(best.error());
  return AggregateResult::scalar(std::move(*best));
}

// (min n ?x), (max n ?x), (sample n ?x): up to n distinct values, ascending; max takes them
// from the top. sample is deterministic and answers what min does.
Outcome count_form(std::string_view name, bool from_top, std::int64_t n, Values values) {
  // Has to come before the cast to unsigned below, where a negative n would become huge and take
  // every value.
  if (n < 0) {
    return std::unexpected(
        QueryEngineError::arity(core::render_message("({} n ?x) requires a positive count", name)));
  }
  auto distinct = distinct_values(values);
  if (!distinct.has_value()) return std::unexpected(distinct.error());
  std::vector<DatomValue>& d = *distinct;
  // Compared as unsigned 64-bit numbers, so an n above the number of distinct values simply takes
  // them all, and take never exceeds d.size().
  const auto take =
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), d.size()));
  // With distinct values 1, 3, 5, 7 and n = 2, max keeps 5, 7 (still ascending) and min keeps 1,
  // 3.
  if (from_top) {
    d.erase(d.begin(), d.end() - static_cast<std::ptrdiff_t>(take));
  } else {
    d.resize(take);
  }
  return AggregateResult::vector(std::move(d));
}

// distinct_values also sorts what it keeps, so without a sealed value among them, values that do
// not compare with each other are an error even though only their number is wanted.
Outcome count_distinct(Values values) {
  const auto distinct = distinct_values(values);
  if (!distinct.has_value()) return std::unexpected(distinct.error());
  return AggregateResult::scalar(
      DatomValue::long_value(static_cast<std::int64_t>(distinct->size())));
}

Outcome distinct_set(Values values) {
  auto distinct = distinct_values(values);
  if (!distinct.has_value()) return std::unexpected(distinct.error());
  return AggregateResult::set(std::move(*distinct));
}

Outcome plain_form(const Entry& entry, Values values) {
  switch (entry.agg) {
    // Duplicates and sealed values count like any other, and an empty group gives 0.
    case Agg::Count:
      return AggregateResult::scalar(
          DatomValue::long_value(static_cast<std::int64_t>(values.size())));
    case Agg::CountDistinct:
      return count_distinct(values);
    case Agg::Distinct:
      return distinct_set(values);
    case Agg::Sum:
      return sum(values);
    case Agg::Avg:
      return avg(values);
    case Agg::Median:
      return median(values);
    case Agg::Min:
      return extreme(entry.name, false, values);
    case Agg::Max:
      return extreme(entry.name, true, values);
    case Agg::Stddev:
      return spread(entry.name, true, values);
    case Agg::Variance:
      return spread(entry.name, false, values);
    case Agg::Sample:
      break;
  }
  return std::unexpected(unknown_aggregate(entry.name));
}

}  // namespace

// The checks run in a fixed order: name, sealed values, then form. An avg given a count over
// sealed values therefore reports the unreadable value, not the unsupported form.
std::expected<AggregateResult, QueryEngineError> apply_aggregate(std::string_view name,
                                                                 std::optional<std::int64_t> count,
                                                                 Values values) {
  const Entry* entry = find_aggregate(name);
  if (entry == nullptr) return std::unexpected(unknown_aggregate(name));
  if (entry->reads_values) {
    if (const DatomValue* sealed = builtins::first_sealed(values)) {
      return std::unexpected(builtins::unreadable(*sealed));
    }
  }
  if (!count.has_value()) return plain_form(*entry, values);
  switch (entry->agg) {
    case Agg::Min:
    case Agg::Sample:
      return count_form(name, false, *count, values);
    case Agg::Max:
      return count_form(name, true, *count, values);
    // A known name without a count form, such as sum with a count, gets the same error as a name
    // missing from the table.
    default:
      return std::unexpected(unknown_aggregate(name));
  }
}

}  // namespace tavoro::query
