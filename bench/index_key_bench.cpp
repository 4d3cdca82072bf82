// Index-key encode and decode rates over a mix of value types (keys per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tavoro/core/index_key.hpp"

namespace {

using namespace tavoro::core;

// A datom mix shaped like user data: longs, strings, refs, keywords, instants, a few doubles,
// booleans, uuids and byte strings.
std::vector<Datom> mixed_datoms(std::size_t n) {
  // The fixed seed gives encode, decode and compare the same datoms on every run.
  std::mt19937_64 rng(42);
  std::vector<Datom> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    DatomValue v;
    const std::uint64_t r = rng();
    // Longs and strings take two remainders each, so they come twice as often as the other types.
    switch (i % 10) {
      case 0:
      case 1:
        v = DatomValue::long_value(static_cast<std::int64_t>(r % 100000));
        break;
      case 2:
      case 3:
        v = DatomValue::str("user-" + std::to_string(r % 100000));
        break;
      case 4:
        v = DatomValue::ref(EntityId{(std::uint64_t{2} << 42) + r % 100000});
        break;
      case 5:
        v = DatomValue::keyword(r % 200);
        break;
      case 6:
        v = DatomValue::instant(1700000000000 + static_cast<std::int64_t>(r % 1000000));
        break;
      case 7:
        v = DatomValue::double_value(static_cast<double>(r % 1000) / 7.0);
        break;
      case 8:
        // This case draws a second number, so adding or moving cases shifts all later values.
        v = DatomValue::uuid({r, rng()});
        break;
      default:
        v = DatomValue::bytes(std::string(16, static_cast<char>(r & 0xff)));
        break;
    }
    // Four datoms in a row share an entity and a hundred share a transaction. The attribute
    // follows the same i % 10 as the type, so each attribute holds one type: i = 4095 gives entity
    // offset 1023, attribute 105 (a keyword) and transaction 41.
    out.push_back(Datom{EntityId{(std::uint64_t{2} << 42) + i / 4}, EntityId{100 + i % 10},
                        std::move(v), EntityId::tx_entity(1 + i / 100), true});
  }
  return out;
}

void BM_EncodeIndexKey(benchmark::State& state) {
  const auto kind = static_cast<IndexKind>(state.range(0));
  const auto datoms = mixed_datoms(4096);
  std::string key;
  std::size_t i = 0;
  for (auto _ : state) {
    // The encoder appends, so without this the key would grow with each iteration. Clearing a
    // string normally keeps its buffer, which leaves allocation out of most iterations.
    key.clear();
    // The mask acts as a modulo only because 4096 is a power of two; change both together.
    append_index_key(kind, datoms[i++ & 4095], key);
    benchmark::DoNotOptimize(key.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(index_kind_name(kind)));
}
BENCHMARK(BM_EncodeIndexKey)->DenseRange(0, 3);

void BM_DecodeIndexKey(benchmark::State& state) {
  const auto kind = static_cast<IndexKind>(state.range(0));
  std::vector<std::string> keys;
  // Keys are encoded before the loop, so only decoding is timed.
  for (const auto& d : mixed_datoms(4096))
    keys.push_back(encode_index_key(kind, d));
  std::size_t i = 0;
  for (auto _ : state) {
    auto datom = decode_index_key(kind, keys[i++ & 4095]);
    benchmark::DoNotOptimize(datom);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(index_kind_name(kind)));
}
BENCHMARK(BM_DecodeIndexKey)->DenseRange(0, 3);

void BM_DatomValueCmp(benchmark::State& state) {
  std::vector<DatomValue> values;
  for (const auto& d : mixed_datoms(4096))
    values.push_back(d.v);
  std::size_t i = 0;
  for (auto _ : state) {
    // Neighbours share a type only at remainders 0-1 and 2-3; other pairs compare across types. At
    // i = 4095 the second index wraps to 0.
    benchmark::DoNotOptimize(datom_value_cmp(values[i & 4095], values[(i + 1) & 4095]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatomValueCmp);

}  // namespace

BENCHMARK_MAIN();
