// The referenced values of one line of index versions (a build and the versions carried forward
// from it by upkeep), each held once: equal values get one address, so entries of equal values
// have equal slots, and comparing unequal ones reads a few hot values instead of one block per
// datom.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/db/index_entry.hpp"

namespace tavoro::db {

class ValueTable {
 public:
  // Points the referenced entries among `entries` at the held value equal to theirs, holding
  // the value first when it is new. Safe to call from several threads.
  void hold(std::span<IndexEntry> entries);

 private:
  const core::DatomValue* intern(const core::DatomValue& value);
  const core::DatomValue* store(const core::DatomValue& value);

  // Blocks of this many values: the held values lie close together whichever thread holds them
  // first (each thread may allocate from an arena of its own), so their addresses, packed as
  // offsets in the log's chunks, take few bits.
  static constexpr std::size_t kBlock = 256;

  std::mutex mutex_;
  // Addresses are stable: values are only ever appended, the last block filled up to used_.
  std::vector<std::unique_ptr<core::DatomValue[]>> blocks_;
  std::size_t used_ = kBlock;
  // Held texts and byte strings by their bytes, which the held values' buffers keep alive.
  std::unordered_map<std::string_view, const core::DatomValue*> texts_;
  std::unordered_map<std::string_view, const core::DatomValue*> byte_strings_;
  // The other held values by their sortable form, which is equal exactly when the values are.
  std::unordered_map<std::string, const core::DatomValue*> by_form_;
};

}  // namespace tavoro::db
