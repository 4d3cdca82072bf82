// BLAKE3 throughput on a 64 MiB buffer, comparable with `b3sum` on a file of the same size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tavoro/core/blake3.hpp"

namespace {

void BM_Blake3_64MiB(benchmark::State& state) {
  std::vector<std::uint8_t> data(std::size_t{64} << 20);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i % 251);
  for (auto _ : state)
    benchmark::DoNotOptimize(tavoro::core::blake3_256(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3_64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
