// Builtin calls as call clauses make them once per row (a comparison predicate, an arithmetic
// function, a case mapping, a name lookup that misses), and aggregates over one large group.
#include <cstdint>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavoro/query/aggregate/aggregate.hpp"
#include "tavoro/query/builtins/builtins.hpp"

namespace {

using tavoro::core::DatomValue;
namespace q = tavoro::query;

void BM_ComparisonPredicate(benchmark::State& state) {
  // The arguments are built once, before the loop, so an iteration times the lookup by name and
  // the call but not the making of values.
  const DatomValue args[] = {DatomValue::long_value(63), DatomValue::long_value(50)};
  for (auto _ : state)
    benchmark::DoNotOptimize(q::call_builtin(">", args));
}
BENCHMARK(BM_ComparisonPredicate);

void BM_ArithmeticFold(benchmark::State& state) {
  const DatomValue args[] = {DatomValue::long_value(1), DatomValue::long_value(2),
                             DatomValue::long_value(3)};
  for (auto _ : state)
    benchmark::DoNotOptimize(q::call_builtin("+", args));
}
BENCHMARK(BM_ArithmeticFold);

void BM_UpperCase(benchmark::State& state) {
  // The literal is split because a \x escape takes every hex digit after it: joined, the "e" would
  // be read as part of \x9f. The two escaped bytes are one UTF-8 letter, so the input is not plain
  // ASCII.
  const DatomValue args[] = {
      DatomValue::str("Stra\xc3\x9f"
                      "e und Platz")};
  for (auto _ : state)
    benchmark::DoNotOptimize(q::call_builtin("upper-case", args));
}
BENCHMARK(BM_UpperCase);

void BM_IsBuiltinMiss(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(q::is_builtin("my-fn"));
}
BENCHMARK(BM_IsBuiltinMiss);

// One group of n values mixing Longs and Doubles, drawn deterministically.
std::vector<DatomValue> group(std::size_t n) {
  std::vector<DatomValue> values;
  std::uint32_t x = 42;
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned wraparound keeps this modulo 2^32. Multiplier and increment are both odd, so the
    // lowest bit flips at each step: from 42 the first x is odd and gives a Long, the next a
    // Double, and so on in turn.
    x = x * 1664525u + 1013904223u;
    // The top 20 bits give 0 to 1048575, so values can repeat within a group. The added 0.5 keeps
    // a Double from equalling a Long.
    const auto v = static_cast<std::int64_t>(x >> 12);
    values.push_back((x & 1) != 0 ? DatomValue::long_value(v)
                                  : DatomValue::double_value(static_cast<double>(v) + 0.5));
  }
  return values;
}

void BM_Aggregate(benchmark::State& state, const char* name, std::optional<std::int64_t> count) {
  const auto values = group(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(q::apply_aggregate(name, count, values));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Aggregate, max, "max", std::nullopt)->Arg(100000);
BENCHMARK_CAPTURE(BM_Aggregate, avg, "avg", std::nullopt)->Arg(100000);
BENCHMARK_CAPTURE(BM_Aggregate, median, "median", std::nullopt)->Arg(100000);
BENCHMARK_CAPTURE(BM_Aggregate, count_distinct, "count-distinct", std::nullopt)->Arg(100000);
// Same name as the first row, but with a count of 10 in place of nullopt.
BENCHMARK_CAPTURE(BM_Aggregate, max_n, "max", 10)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
