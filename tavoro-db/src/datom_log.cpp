#include "tavoro/db/datom_log.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "entry_sort.hpp"
#include "side_by_side.hpp"
#include "value_table.hpp"

namespace tavoro::db {

namespace {

// Writes the low `width` bits of v at bit `at` of zeroed words.
void write_bits(std::uint64_t* words, std::uint64_t at, unsigned width, std::uint64_t v) {
  if (width == 0) return;
  std::uint64_t* w = words + (at >> 6);
  unsigned shift = static_cast<unsigned>(at & 63);
  w[0] |= v << shift;
  if (shift + width > 64) w[1] |= v >> (64 - shift);
}

// The smallest value of a column and the bits its spread takes.
struct Range {
  std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t high = 0;

  void add(std::uint64_t v) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  [[nodiscard]] std::uint8_t bits() const {
    return low > high ? 0 : static_cast<std::uint8_t>(std::bit_width(high - low));
  }
};

}  // namespace

// The memory the chunks of one append are placed in: each chunk and its bit string lie in one
// block, which the chunk's handle keeps alive. An append of many runs carves them from blocks of
// megabytes that ask for huge pages (a load of millions of datoms faulted in tens of thousands of
// small pages otherwise); a small one takes a block per chunk.
class DatomLog::ChunkMemory {
 public:
  // Room for the `runs` chunks the append seals at most.
  explicit ChunkMemory(std::size_t runs) : runs_left_(runs) {}

  // Memory for a chunk with `word_count` words of bits, and the owner of the block it lies in.
  std::pair<std::shared_ptr<void>, void*> take(std::size_t word_count) {
    std::size_t size = sizeof(Chunk) / kWord + word_count;
    runs_left_ = runs_left_ > 0 ? runs_left_ - 1 : 0;
    if (used_ + size > capacity_) {
      if (runs_left_ < kManyRuns) {
        auto block = std::make_shared_for_overwrite<std::uint64_t[]>(size);
        return {block, block.get()};
      }
      // A block for the runs still to come, sized by this one (runs differ little) with a
      // margin, of at most kBlockWords.
      capacity_ = std::max(std::min((runs_left_ + 1) * size * 5 / 4, kBlockWords), size);
      std::uint64_t* words_at = BuildAllocator<std::uint64_t>().allocate(capacity_);
      block_ = std::shared_ptr<std::uint64_t>(words_at, [n = capacity_](std::uint64_t* p) {
        BuildAllocator<std::uint64_t>().deallocate(p, n);
      });
      used_ = 0;
    }
    void* at = block_.get() + used_;
    used_ += size;
    return {block_, at};
  }

 private:
  static constexpr std::size_t kWord = sizeof(std::uint64_t);
  // Appends of fewer runs take a block per chunk.
  static constexpr std::size_t kManyRuns = 64;
  // The largest block: 8 MiB.
  static constexpr std::size_t kBlockWords = (std::size_t{8} << 20) / kWord;

  std::size_t runs_left_;
  std::shared_ptr<std::uint64_t> block_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

std::shared_ptr<const DatomLog::Chunk> DatomLog::Chunk::seal(std::span<const IndexEntry> entries,
                                                             ChunkMemory& memory) {
  static_assert(std::is_trivially_destructible_v<Chunk> && sizeof(Chunk) % 8 == 0);
  Chunk head;
  Chunk* chunk = &head;
  std::array<Range, 3> columns;
  std::array<Range, kKinds> slots;
  std::uint64_t slot_total = 0;
  for (const IndexEntry& x : entries) {
    Words w = words_of(x);
    columns[0].add(w[0]);
    columns[1].add(w[1]);
    columns[2].add(w[3]);
    slots[kind_of_meta(w[3])].add(w[2]);
  }
  for (std::size_t c = 0; c < 3; ++c) {
    chunk->base[c] = columns[c].low;
    chunk->bits[c] = columns[c].bits();
  }
  for (std::size_t k = 0; k < kKinds; ++k) {
    chunk->slot_base[k] = slots[k].low;
    chunk->slot_bits[k] = slots[k].bits();
  }
  std::uint64_t n = entries.size();
  chunk->column_at[0] = n * chunk->bits[0];
  chunk->column_at[1] = chunk->column_at[0] + n * chunk->bits[1];
  chunk->column_at[2] = chunk->column_at[1] + n * chunk->bits[2];
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kMarkEvery == 0)
      chunk->slot_mark[i / kMarkEvery] = static_cast<std::uint32_t>(slot_total);
    slot_total += chunk->slot_bits[kind_of_meta(words_of(entries[i])[3])];
  }
  std::size_t word_count = (chunk->column_at[2] + slot_total + 63) / 64;
  auto [owner, at] = memory.take(word_count);
  chunk = new (at) Chunk(head);
  auto* out = reinterpret_cast<std::uint64_t*>(chunk + 1);
  std::fill_n(out, word_count, 0);
  chunk->words = out;
  std::uint64_t slot_at = chunk->column_at[2];
  for (std::size_t i = 0; i < n; ++i) {
    Words w = words_of(entries[i]);
    unsigned kind = kind_of_meta(w[3]);
    write_bits(out, i * chunk->bits[0], chunk->bits[0], w[0] - chunk->base[0]);
    write_bits(out, chunk->column_at[0] + i * chunk->bits[1], chunk->bits[1],
               w[1] - chunk->base[1]);
    write_bits(out, chunk->column_at[1] + i * chunk->bits[2], chunk->bits[2],
               w[3] - chunk->base[2]);
    write_bits(out, slot_at, chunk->slot_bits[kind], w[2] - chunk->slot_base[kind]);
    slot_at += chunk->slot_bits[kind];
  }
  return std::shared_ptr<const Chunk>(std::move(owner), chunk);
}

IndexEntry DatomLog::entry_at(std::size_t i) const {
  std::size_t c = i / kChunk;
  if (c >= chunks_.size()) return tail_[i - chunks_.size() * kChunk];
  const Chunk& chunk = *chunks_[c];
  return chunk.entry(i % kChunk, chunk.slot_at(i % kChunk));
}

void DatomLog::push_entry(const IndexEntry& entry, ChunkMemory& memory) {
  tail_.push_back(entry);
  if (tail_.size() < kChunk) return;
  std::vector<IndexEntry> run;
  run.reserve(kChunk);
  for (const IndexEntry& x : tail_)
    run.push_back(x);
  chunks_.push_back(Chunk::seal(run, memory));
  tail_ = PersistentVector<IndexEntry>();
}

std::vector<std::shared_ptr<const DatomLog::Chunk>> DatomLog::seal_runs(
    std::span<const core::Datom> datoms, ValueTable& values) {
  // In batches, so a large snapshot needs no second copy of itself.
  constexpr std::size_t kBatch = 8 * kChunk;
  ChunkMemory memory(datoms.size() / kChunk);
  std::vector<std::shared_ptr<const Chunk>> out;
  out.reserve(datoms.size() / kChunk);
  std::vector<IndexEntry> batch;
  batch.reserve(std::min(datoms.size(), kBatch));
  for (std::size_t at = 0; at < datoms.size(); at += kBatch) {
    batch.clear();
    for (const core::Datom& d : datoms.subspan(at, std::min(kBatch, datoms.size() - at)))
      batch.emplace_back(d);
    // The entries point at the given datoms' values until the table holds them.
    values.hold(batch);
    for (std::size_t from = 0; from < batch.size(); from += kChunk)
      out.push_back(Chunk::seal(std::span(batch).subspan(from, kChunk), memory));
  }
  return out;
}

void DatomLog::append(std::span<const core::Datom> datoms) {
  if (datoms.empty()) return;
  if (values_ == nullptr) values_ = std::make_shared<ValueTable>();
  // Datoms that go into the tail one by one, their values held first.
  const auto push_each = [this](std::span<const core::Datom> some, std::size_t runs_ahead) {
    ChunkMemory memory(runs_ahead);
    std::vector<IndexEntry> entries(some.begin(), some.end());
    values_->hold(entries);
    for (const IndexEntry& x : entries)
      push_entry(x, memory);
  };
  // The datoms that fill the tail (always shorter than a run) up to a whole run.
  std::size_t head = std::min(datoms.size(), (kChunk - tail_.size()) % kChunk);
  if (head > 0) push_each(datoms.first(head), 1);
  // Whole runs after it are sealed in ranges side by side, then joined in order.
  std::span<const core::Datom> runs = datoms.subspan(head);
  std::size_t whole = runs.size() / kChunk * kChunk;
  if (whole > 0) {
    auto bounds = split_bounds(whole, [](std::size_t at) { return at % kChunk == 0; });
    std::vector<std::vector<std::shared_ptr<const Chunk>>> sealed(bounds.size() - 1);
    ValueTable& values = *values_;
    run_ranges(bounds, [&](std::size_t p, std::size_t from, std::size_t to) {
      sealed[p] = seal_runs(runs.subspan(from, to - from), values);
    });
    for (const auto& part : sealed) {
      for (const auto& chunk : part)
        chunks_.push_back(chunk);
    }
  }
  // The rest starts a new tail.
  if (whole < runs.size()) push_each(runs.subspan(whole), 0);
}

}  // namespace tavoro::db
