// The log of a database value: every applied datom, in the order applied.
//
// Datoms are kept as fixed-width entries (index_entry.hpp), packed: every run of kChunk entries
// is sealed into a chunk that stores each field as a column of offsets from the run's smallest
// value, in as many bits as the run's spread needs (the value slots per variant, so small
// numbers next to held-value addresses stay small). A datom takes a few bytes and no heap block
// of its own. The entries after the last full run stay unpacked until their run fills up.
// Referenced values (uuids, strings, byte strings, sealed values) are held once per distinct
// value in a table that every version of the log shares; the indexes built from the log point
// at the same held values, so they copy entries without touching a value. Appending shares the
// old prefix; old versions keep their contents. Versions may be read from any thread; one handle
// must not be appended to while it is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tavoro/core/datom.hpp"
#include "tavoro/db/index_entry.hpp"
#include "tavoro/db/persistent_vector.hpp"

namespace tavoro::db {

using SharedDatom = std::shared_ptr<const core::Datom>;

// The referenced values one line of logs and indexes points at (value_table.hpp).
class ValueTable;

// One datom of a log: dereferencing rebuilds the typed datom (a referenced value shares the held
// value's buffer, so the datom outlives the log).
class RecordedDatom {
 public:
  explicit RecordedDatom(const IndexEntry& entry) noexcept : entry_(entry) {}

  [[nodiscard]] core::Datom operator*() const { return entry_.datom(); }
  // The datom as a shared block of its own, for callers that keep datoms that way.
  operator SharedDatom() const {  // NOLINT: reads like the shared datoms the log once held
    return std::make_shared<const core::Datom>(entry_.datom());
  }
  [[nodiscard]] const IndexEntry& entry() const noexcept { return entry_; }

 private:
  IndexEntry entry_;
};

class DatomLog {
 public:
  // Entries per sealed chunk.
  static constexpr std::size_t kChunk = 512;

  class Cursor;
  class Iterator;
  class Entries;

  [[nodiscard]] std::size_t size() const noexcept { return chunks_.size() * kChunk + tail_.size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // REQUIRES: i < size(). Reads the chunk up to entry i: walk with an iterator instead.
  [[nodiscard]] RecordedDatom operator[](std::size_t i) const;
  [[nodiscard]] Iterator begin() const;
  [[nodiscard]] Iterator end() const;

  // Appends datoms; copies of this handle keep the contents they had.
  void push_back(const core::Datom& datom) { append(std::span(&datom, 1)); }
  void push_back(const SharedDatom& datom) { push_back(*datom); }
  void append(std::span<const core::Datom> datoms);

  // The entries in log order; their referenced values live in values().
  [[nodiscard]] Entries entries() const noexcept;
  // The table holding the referenced values of every version of this log; null while the log
  // never held one.
  [[nodiscard]] const std::shared_ptr<ValueTable>& values() const noexcept { return values_; }

 private:
  struct Chunk;
  using Words = std::array<std::uint64_t, 4>;  // e, a, slot, meta of an entry

  static Words words_of(const IndexEntry& x) noexcept { return {x.e_, x.a_, x.slot_, x.meta_}; }
  static IndexEntry entry_of(const Words& w) noexcept {
    IndexEntry x;
    x.e_ = w[0];
    x.a_ = w[1];
    x.slot_ = w[2];
    x.meta_ = w[3];
    return x;
  }
  static unsigned kind_of_meta(std::uint64_t meta) noexcept {
    return static_cast<unsigned>((meta >> IndexEntry::kKindShift) & IndexEntry::kKindMask);
  }
  // Where the chunks of one append are placed (datom_log.cpp).
  class ChunkMemory;

  [[nodiscard]] IndexEntry entry_at(std::size_t i) const;
  void push_entry(const IndexEntry& entry, ChunkMemory& memory);
  // The chunks of `datoms`, whole runs, their referenced values held in `values`.
  static std::vector<std::shared_ptr<const Chunk>> seal_runs(std::span<const core::Datom> datoms,
                                                             ValueTable& values);

  PersistentVector<std::shared_ptr<const Chunk>> chunks_;
  // The entries after the last chunk, fewer than kChunk.
  PersistentVector<IndexEntry> tail_;
  std::shared_ptr<ValueTable> values_;
};

// kChunk entries packed column by column into one bit string: the e column, then a, then meta
// (tx, variant and flag), each at a fixed width, then the value slots, each at the width of its
// variant. Every field is stored less the smallest of its column (of its variant for slots).
struct DatomLog::Chunk {
  static constexpr std::size_t kKinds = 16;
  // Entries between two recorded slot positions.
  static constexpr std::size_t kMarkEvery = 64;

  std::array<std::uint64_t, 3> base{};  // e, a, meta
  std::array<std::uint8_t, 3> bits{};
  std::array<std::uint64_t, kKinds> slot_base{};
  std::array<std::uint8_t, kKinds> slot_bits{};
  // The bit where the a, meta and slot columns begin.
  std::array<std::uint64_t, 3> column_at{};
  // The slot position (bits into the slot column) of every kMarkEvery-th entry.
  std::array<std::uint32_t, kChunk / kMarkEvery> slot_mark{};
  // The bit string, in the same block of memory as the chunk.
  const std::uint64_t* words = nullptr;

  [[nodiscard]] static std::uint64_t read(const std::uint64_t* words, std::uint64_t at,
                                          unsigned width) noexcept {
    if (width == 0) return 0;
    const std::uint64_t* w = words + (at >> 6);
    unsigned shift = static_cast<unsigned>(at & 63);
    std::uint64_t v = w[0] >> shift;
    if (shift + width > 64) v |= w[1] << (64 - shift);
    return width == 64 ? v : v & ((std::uint64_t{1} << width) - 1);
  }
  [[nodiscard]] std::uint64_t meta(std::size_t i) const noexcept {
    return base[2] + read(words, column_at[1] + i * bits[2], bits[2]);
  }
  // The width of entry i's slot.
  [[nodiscard]] unsigned slot_width(std::size_t i) const noexcept {
    return slot_bits[kind_of_meta(meta(i))];
  }
  // The slot position of entry i.
  [[nodiscard]] std::uint64_t slot_at(std::size_t i) const noexcept {
    std::uint64_t at = slot_mark[i / kMarkEvery];
    for (std::size_t k = i - i % kMarkEvery; k < i; ++k)
      at += slot_width(k);
    return at;
  }
  // Entry i, whose slot is at slot position `at`.
  [[nodiscard]] IndexEntry entry(std::size_t i, std::uint64_t at) const noexcept {
    const std::uint64_t* w = words;
    std::uint64_t m = meta(i);
    unsigned kind = kind_of_meta(m);
    return entry_of({base[0] + read(w, i * bits[0], bits[0]),
                     base[1] + read(w, column_at[0] + i * bits[1], bits[1]),
                     slot_base[kind] + read(w, column_at[2] + at, slot_bits[kind]), m});
  }

  // The chunk of `entries`, placed in `memory`. REQUIRES: entries.size() == kChunk.
  [[nodiscard]] static std::shared_ptr<const Chunk> seal(std::span<const IndexEntry> entries,
                                                         ChunkMemory& memory);
};

// Walks the entries of one version of a log; it holds that version.
class DatomLog::Cursor {
 public:
  using value_type = IndexEntry;
  using difference_type = std::ptrdiff_t;

  Cursor() = default;
  IndexEntry operator*() const {
    if (chunk_ != nullptr) return chunk_->entry(at_ % kChunk, slot_at_);
    return log_.tail_[at_ - log_.chunks_.size() * kChunk];
  }
  Cursor& operator++() {
    if (chunk_ == nullptr) {
      ++at_;
      return *this;
    }
    slot_at_ += chunk_->slot_width(at_ % kChunk);
    if (++at_ % kChunk == 0) enter_chunk();
    return *this;
  }
  bool operator==(const Cursor& o) const { return at_ == o.at_; }

 private:
  friend class DatomLog;
  Cursor(const DatomLog& log, std::size_t at) : log_(log), at_(at) {
    enter_chunk();
    if (chunk_ != nullptr) slot_at_ = chunk_->slot_at(at_ % kChunk);
  }
  // Points chunk_ at the chunk holding entry at_, or at null in the tail.
  void enter_chunk() {
    std::size_t c = at_ / kChunk;
    chunk_ = c < log_.chunks_.size() ? log_.chunks_[c].get() : nullptr;
    slot_at_ = 0;
  }

  DatomLog log_;
  std::size_t at_ = 0;
  const Chunk* chunk_ = nullptr;
  std::uint64_t slot_at_ = 0;
};

// The entries of one log in log order, read in place.
class DatomLog::Entries {
 public:
  explicit Entries(const DatomLog& log) noexcept : log_(&log) {}

  [[nodiscard]] std::size_t size() const noexcept { return log_->size(); }
  // REQUIRES: i < size(). Reads the chunk up to entry i: walk with a cursor instead.
  [[nodiscard]] IndexEntry operator[](std::size_t i) const { return log_->entry_at(i); }
  [[nodiscard]] Cursor begin() const { return Cursor(*log_, 0); }
  [[nodiscard]] Cursor end() const { return Cursor(*log_, log_->size()); }
  // A cursor at entry i (i at most size()).
  [[nodiscard]] Cursor from(std::size_t i) const { return Cursor(*log_, i); }

 private:
  const DatomLog* log_;
};

// Walks one version of a log as datoms; it holds that version.
class DatomLog::Iterator {
 public:
  using value_type = RecordedDatom;
  using difference_type = std::ptrdiff_t;

  Iterator() = default;
  RecordedDatom operator*() const { return RecordedDatom(*at_); }
  Iterator& operator++() {
    ++at_;
    return *this;
  }
  bool operator==(const Iterator& o) const { return at_ == o.at_; }

 private:
  friend class DatomLog;
  explicit Iterator(Cursor at) : at_(std::move(at)) {}
  Cursor at_;
};

inline DatomLog::Entries DatomLog::entries() const noexcept {
  return Entries(*this);
}
inline DatomLog::Iterator DatomLog::begin() const {
  return Iterator(entries().begin());
}
inline DatomLog::Iterator DatomLog::end() const {
  return Iterator(entries().end());
}
inline RecordedDatom DatomLog::operator[](std::size_t i) const {
  return RecordedDatom(entry_at(i));
}

}  // namespace tavoro::db
