// Throughput of the binary wire codec on three shapes of value: a long vector of longs, a query
// result of 10,000 tuples [string keyword long double], and a deeply nested query form. The
// memcpy baseline copies as many bytes as the encoded result set, for comparison in one run.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavoro/core/wire_codec.hpp"

namespace {

using tavoro::core::decode_wire;
using tavoro::core::EdnValue;
using tavoro::core::encode_wire;
using tavoro::core::parse_keyword;

EdnValue sym(const char* text) {
  return EdnValue::symbol(text);
}
EdnValue kw(const std::string& text) {
  return EdnValue::keyword(parse_keyword(text));
}

EdnValue longs_vector() {
  std::mt19937_64 rng(1);
  std::vector<EdnValue> items;
  items.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    // Mostly small counts and amounts, some entity-id-sized numbers.
    const auto n = static_cast<std::int64_t>(rng() % 1'000'000);
    items.push_back(EdnValue::long_value(i % 8 == 0 ? (std::int64_t{2} << 42) + n : n - 500'000));
  }
  return EdnValue::vector(std::move(items));
}

// Result rows as a query returns them: names from a pool of a few hundred with the odd unique
// one, attribute-like keywords from a few dozen, entity ids and measurements.
EdnValue result_tuples() {
  std::mt19937_64 rng(2);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i)
    names.push_back("customer-" + std::to_string(i * 7919));
  std::vector<std::string> keywords;
  for (int i = 0; i < 40; ++i)
    keywords.push_back("order.status/state-" + std::to_string(i));
  std::vector<EdnValue> rows;
  rows.reserve(10'000);
  for (int i = 0; i < 10'000; ++i) {
    std::string name =
        i % 10 == 0 ? "unique note for row " + std::to_string(i) : names[rng() % 300];
    rows.push_back(EdnValue::vector({
        EdnValue::str(std::move(name)),
        kw(keywords[rng() % 40]),
        EdnValue::long_value((std::int64_t{2} << 42) +
                             static_cast<std::int64_t>(rng() % 1'000'000)),
        EdnValue::double_value(static_cast<double>(rng() % 100'000) / 100.0),
    }));
  }
  return EdnValue::vector(std::move(rows));
}

// A :find/:where query whose where clauses nest (or (and [clause] (or ...))) about 190 times:
// close to 400 levels in all, inside the decoder's limit.
EdnValue nested_query() {
  EdnValue inner = EdnValue::vector({sym("?e"), kw("person/age"), sym("?age")});
  for (int i = 0; i < 190; ++i) {
    const EdnValue clause =
        EdnValue::vector({sym("?e"), kw("person/tag-" + std::to_string(i % 17)), sym("?v")});
    const EdnValue pred =
        EdnValue::vector({EdnValue::list({sym(">"), sym("?age"), EdnValue::long_value(i)})});
    inner = EdnValue::list({sym("or"), EdnValue::list({sym("and"), clause, pred, inner}),
                            EdnValue::vector({sym("?e"), kw("person/name"), EdnValue::str("x")})});
  }
  return EdnValue::map({
      {kw("find"), EdnValue::vector({sym("?e"), sym("?name")})},
      {kw("in"), EdnValue::vector({sym("$"), sym("%")})},
      {kw("where"),
       EdnValue::vector({EdnValue::vector({sym("?e"), kw("person/name"), sym("?name")}), inner})},
  });
}

void encode_bench(benchmark::State& state, const EdnValue& value) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = encode_wire(value);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Includes releasing the decoded value, which is part of what a caller pays.
void decode_bench(benchmark::State& state, const EdnValue& value) {
  const auto bytes = encode_wire(value);
  for (auto _ : state) {
    auto decoded = decode_wire(bytes);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

const EdnValue& longs() {
  static const EdnValue v = longs_vector();
  return v;
}
const EdnValue& tuples() {
  static const EdnValue v = result_tuples();
  return v;
}
const EdnValue& query() {
  static const EdnValue v = nested_query();
  return v;
}

void BM_EncodeLongs(benchmark::State& s) {
  encode_bench(s, longs());
}
void BM_DecodeLongs(benchmark::State& s) {
  decode_bench(s, longs());
}
void BM_EncodeTuples(benchmark::State& s) {
  encode_bench(s, tuples());
}
void BM_DecodeTuples(benchmark::State& s) {
  decode_bench(s, tuples());
}
void BM_EncodeNestedQuery(benchmark::State& s) {
  encode_bench(s, query());
}
void BM_DecodeNestedQuery(benchmark::State& s) {
  decode_bench(s, query());
}

// memcpy of as many bytes as the encoded tuples.
void BM_MemcpyTuplesBytes(benchmark::State& state) {
  const auto source = encode_wire(tuples());
  std::vector<std::uint8_t> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
  state.counters["bytes"] = static_cast<double>(source.size());
}

BENCHMARK(BM_EncodeLongs);
BENCHMARK(BM_DecodeLongs);
BENCHMARK(BM_EncodeTuples);
BENCHMARK(BM_DecodeTuples);
BENCHMARK(BM_MemcpyTuplesBytes);
BENCHMARK(BM_EncodeNestedQuery);
BENCHMARK(BM_DecodeNestedQuery);

}  // namespace

BENCHMARK_MAIN();
