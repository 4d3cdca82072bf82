// The log of a database value: every applied datom, in the order applied.
//
// Datoms are kept as fixed-width entries (index_entry.hpp) in a persistent vector, so a datom
// costs its entry and no heap block of its own. Referenced values (uuids, strings, byte strings,
// sealed values) are held once per distinct value in a table that every version of the log
// shares; the indexes built from the log point at the same held values, so they copy entries
// without touching a value. Appending shares the old prefix; old versions keep their contents.
// Versions may be read from any thread; one handle must not be appended to while it is read.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "tavoro/core/datom.hpp"
#include "tavoro/db/index_entry.hpp"
#include "tavoro/db/persistent_vector.hpp"

namespace tavoro::db {

using SharedDatom = std::shared_ptr<const core::Datom>;

// The referenced values one line of logs and indexes points at (value_table.hpp).
class ValueTable;

// One datom of a log, read in place: dereferencing rebuilds the typed datom (a referenced value
// shares the held value's buffer, so the datom outlives the log).
class RecordedDatom {
 public:
  explicit RecordedDatom(const IndexEntry& entry) noexcept : entry_(&entry) {}

  [[nodiscard]] core::Datom operator*() const { return entry_->datom(); }
  // The datom as a shared block of its own, for callers that keep datoms that way.
  operator SharedDatom() const {  // NOLINT: reads like the shared datoms the log once held
    return std::make_shared<const core::Datom>(entry_->datom());
  }
  [[nodiscard]] const IndexEntry& entry() const noexcept { return *entry_; }

 private:
  const IndexEntry* entry_;
};

class DatomLog {
 public:
  using Entries = PersistentVector<IndexEntry>;
  class Iterator;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  // REQUIRES: i < size(). The datom lives as long as this version of the log.
  [[nodiscard]] RecordedDatom operator[](std::size_t i) const { return RecordedDatom(entries_[i]); }
  [[nodiscard]] Iterator begin() const;
  [[nodiscard]] Iterator end() const;

  // Appends datoms; copies of this handle keep the contents they had.
  void push_back(const core::Datom& datom) { append(std::span(&datom, 1)); }
  void push_back(const SharedDatom& datom) { push_back(*datom); }
  void append(std::span<const core::Datom> datoms);

  // The entries in log order; their referenced values live in values().
  [[nodiscard]] const Entries& entries() const noexcept { return entries_; }
  // The table holding the referenced values of every version of this log; null while the log
  // never held one.
  [[nodiscard]] const std::shared_ptr<ValueTable>& values() const noexcept { return values_; }

 private:
  Entries entries_;
  std::shared_ptr<ValueTable> values_;
};

// Walks one version of a log; it holds that version.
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
  explicit Iterator(Entries::Iterator at) : at_(std::move(at)) {}
  Entries::Iterator at_;
};

inline DatomLog::Iterator DatomLog::begin() const {
  return Iterator(entries_.begin());
}
inline DatomLog::Iterator DatomLog::end() const {
  return Iterator(entries_.end());
}

}  // namespace tavoro::db
