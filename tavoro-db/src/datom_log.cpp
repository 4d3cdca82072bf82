#include "tavoro/db/datom_log.hpp"

#include <algorithm>
#include <vector>

#include "value_table.hpp"

namespace tavoro::db {

void DatomLog::append(std::span<const core::Datom> datoms) {
  if (datoms.empty()) return;
  if (values_ == nullptr) values_ = std::make_shared<ValueTable>();
  // In chunks, so a large snapshot needs no second copy of itself.
  constexpr std::size_t kChunk = 4096;
  std::vector<IndexEntry> batch;
  batch.reserve(std::min(datoms.size(), kChunk));
  for (std::size_t at = 0; at < datoms.size(); at += kChunk) {
    batch.clear();
    for (const core::Datom& d : datoms.subspan(at, std::min(kChunk, datoms.size() - at)))
      batch.emplace_back(d);
    // The entries point at the given datoms' values until the table holds them.
    values_->hold(batch);
    for (const IndexEntry& entry : batch)
      entries_.push_back(entry);
  }
}

}  // namespace tavoro::db
