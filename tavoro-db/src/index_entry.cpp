/*
 * Turns a datom into an index entry of fixed-size words: entity, attribute, a value slot, and a
 * word holding the variant, the added flag and the transaction. Scalar values become integers that
 * fit in the slot, while referenced kinds store the address of the value. A transaction id too
 * wide for its bits goes to a process-wide table, and the entry keeps its index there, which
 * wide_tx turns back into the id.
 */
#include "tavoro/db/index_entry.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "tavoro/core/edn.hpp"

namespace tavoro::db {

using core::DatomKind;
using core::DatomValue;

namespace {

// Flipping this bit makes signed numbers sort correctly as unsigned ones: -1 becomes 2^63 - 1 and
// 0 becomes 2^63.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// The tx values too wide to share a word with an entry's variant and flag, each held once for
// the life of the process. Readers find a value without a lock: blocks are published before any
// entry that refers to them, and never move or go away.
class WideTxTable {
 public:
  // Index 5000 lies in block 1 at offset 904. In all there is room for 2^28 values.
  static constexpr unsigned kBlockBits = 12;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
  static constexpr std::size_t kBlocks = std::size_t{1} << 16;

  std::uint64_t place(std::uint64_t tx) {
    std::lock_guard lock(mutex_);
    // The size is taken before the insertion, so a new tx gets the next free index and a known one
    // keeps its own.
    auto [it, fresh] = places_.try_emplace(tx, places_.size());
    if (!fresh) return it->second;
    std::uint64_t index = it->second;
    if (index >= kBlockSize * kBlocks) {
      // Without the erase, a later call with this tx would find it and return an index that has no
      // block.
      places_.erase(it);
      throw std::length_error("too many distinct transaction ids of 2^58 or more");
    }
    // Relaxed is enough here, as blocks_ is written only under the mutex.
    std::uint64_t* block = blocks_[index >> kBlockBits].load(std::memory_order_relaxed);
    if (block == nullptr) {
      owned_.push_back(std::make_unique<std::uint64_t[]>(kBlockSize));
      block = owned_.back().get();
    }
    block[index & (kBlockSize - 1)] = tx;
    // Stored after the value is written, even for an existing block: the release pairs with the
    // acquire in at().
    blocks_[index >> kBlockBits].store(block, std::memory_order_release);
    return index;
  }
  // REQUIRES: index came from place; the block pointer is not checked for null.
  std::uint64_t at(std::uint64_t index) const noexcept {
    return blocks_[index >> kBlockBits].load(std::memory_order_acquire)[index & (kBlockSize - 1)];
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::uint64_t> places_;
  // Growth moves the owning pointers, not the blocks, so addresses in blocks_ stay valid.
  std::vector<std::unique_ptr<std::uint64_t[]>> owned_;
  std::array<std::atomic<std::uint64_t*>, kBlocks> blocks_{};
};

WideTxTable& wide_txs() {
  // Never destroyed: entries may be read while the process exits.
  static auto* table = new WideTxTable;
  return *table;
}

}  // namespace

std::uint64_t wide_tx(std::uint64_t index) noexcept {
  return wide_txs().at(index);
}

std::uint64_t scalar_slot(const DatomValue& value) {
  switch (value.kind()) {
    case DatomKind::Bool:
      return value.as_bool() ? 1 : 0;
    case DatomKind::Long:
      return static_cast<std::uint64_t>(value.as_long()) ^ kSignBit;
    case DatomKind::Double:
      return core::double_order_key(value.as_double().value);
    case DatomKind::Instant:
      return static_cast<std::uint64_t>(value.as_instant()) ^ kSignBit;
    case DatomKind::Keyword:
      return value.as_keyword();
    case DatomKind::Ref:
      return value.as_ref().value;
    default:
      throw_no_scalar_slot();
  }
}

void throw_no_scalar_slot() {
  throw std::logic_error("a referenced value has no scalar slot");
}

// A referenced slot points at datom.v itself, not a copy, so the datom must stay in place while
// the entry uses that slot.
IndexEntry::IndexEntry(const core::Datom& datom)
    : e_(datom.e.value),
      a_(datom.a.value),
      slot_(is_referenced_kind(datom.v.kind()) ? reinterpret_cast<std::uint64_t>(&datom.v)
                                               : scalar_slot(datom.v)),
      meta_((datom.added ? kAdded : 0) |
            (static_cast<std::uint64_t>(datom.v.kind()) << kKindShift)) {
  std::uint64_t tx = datom.tx.value;
  if (tx >> (64 - kTxShift) != 0) {
    tx = wide_txs().place(tx);
    // Tells an index into the wide table from a tx stored as it is.
    meta_ |= kWideTx;
  }
  meta_ |= tx << kTxShift;
}

core::Datom IndexEntry::datom() const {
  return core::Datom{e(), a(), value(), tx(), added()};
}

std::strong_ordering entry_cmp(core::IndexKind kind, const IndexEntry& x, const IndexEntry& y,
                               bool full) noexcept {
  switch (kind) {
    case core::IndexKind::Eavt:
      return entry_cmp<core::IndexKind::Eavt>(x, y, full);
    case core::IndexKind::Aevt:
      return entry_cmp<core::IndexKind::Aevt>(x, y, full);
    case core::IndexKind::Avet:
      return entry_cmp<core::IndexKind::Avet>(x, y, full);
    case core::IndexKind::Vaet:
      return entry_cmp<core::IndexKind::Vaet>(x, y, full);
  }
  // Reached only by a kind outside the four enumerators handled above.
  return std::strong_ordering::equal;
}

}  // namespace tavoro::db
