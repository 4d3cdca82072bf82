// Decoding schema snapshots whose interner section lists 10k, 100k and 1M keywords (whole, and
// the keyword decoding alone), and attributes sections with as many idents. A peer reads the
// interner section of the whole database at start-up, so the cost per keyword must not grow with
// the square of the database. The reference in the same run decodes one wire string as long as a
// typical keyword of the section.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "payload_writers.hpp"
#include "tavoro/core/schema_payload.hpp"
#include "tavoro/core/wire_codec.hpp"

namespace {

using tavoro::core::Keyword;
using tavoro::core::parse_keyword;
using tavoro::testing::Bytes;

// Keywords shaped like attribute and enum names: a few hundred namespaces, distinct names.
std::string keyword_text(std::int64_t i) {
  return "app.ns-" + std::to_string(i % 300) + "/attr-" + std::to_string(i);
}

std::vector<Keyword> keywords(std::int64_t n) {
  std::vector<Keyword> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    out.push_back(parse_keyword(keyword_text(i)));
  return out;
}

void keyword_counts(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
}

Bytes snapshot_with_keywords(std::int64_t n) {
  const Bytes attributes = tavoro::testing::write_attributes_section({}, std::nullopt);
  return tavoro::testing::write_schema_snapshot(
      attributes, tavoro::testing::write_interner_section(keywords(n)));
}

void BM_SnapshotInternerKeywords(benchmark::State& state) {
  const Bytes bytes = snapshot_with_keywords(state.range(0));
  for (auto _ : state) {
    auto decoded = tavoro::core::decode_schema_snapshot(bytes);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotInternerKeywords)->Apply(keyword_counts);

// The decoding part alone: the keywords of an interner section read one after the other through
// one text table, without the interner's maps being built.
void BM_InternerSectionKeywordsDecodedOnly(benchmark::State& state) {
  const Bytes bytes = tavoro::testing::write_interner_section(keywords(state.range(0)));
  for (auto _ : state) {
    tavoro::core::WireReader reader(bytes);
    tavoro::core::WireTextTable table;
    const std::uint64_t count = reader.read_varint().value_or(0);
    for (std::uint64_t i = 0; i < count; ++i) {
      auto keyword = tavoro::core::decode_wire_keyword(reader, table);
      if (!keyword || !*keyword) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(keyword);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InternerSectionKeywordsDecodedOnly)->Apply(keyword_counts);

void BM_AttributesIdents(benchmark::State& state) {
  tavoro::core::DecodedAttributes attributes;
  const std::vector<Keyword> names = keywords(state.range(0));
  for (std::size_t i = 0; i < names.size(); ++i)
    attributes.idents.by_keyword.emplace(names[i], tavoro::core::EntityId{1000 + i});
  for (const auto& [keyword, id] : attributes.idents.by_keyword)
    attributes.idents.by_id.emplace(id, keyword);
  const Bytes bytes = tavoro::testing::write_attributes_section(attributes, std::nullopt);
  for (auto _ : state) {
    auto decoded = tavoro::core::decode_attributes(bytes);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AttributesIdents)->Apply(keyword_counts);

// The reference: one string of a keyword's length decoded on its own.
void BM_OneWireStringOfKeywordLength(benchmark::State& state) {
  const Bytes bytes = tavoro::core::encode_wire(tavoro::core::EdnValue::str(keyword_text(54'321)));
  for (auto _ : state) {
    auto decoded = tavoro::core::decode_wire(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneWireStringOfKeywordLength);

}  // namespace

BENCHMARK_MAIN();
