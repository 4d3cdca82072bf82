/*
 * Replaces the value behind each referenced entry with one stored copy per distinct value, looked
 * up by bytes or by sortable form and appended to a block when new.
 */
#include "value_table.hpp"

#include "tavoro/core/sortable.hpp"

namespace tavoro::db {

using core::DatomKind;
using core::DatomValue;

const DatomValue* ValueTable::store(const DatomValue& value) {
  // used_ starts at kBlock, so the first call allocates a block too.
  if (used_ == kBlock) {
    blocks_.push_back(std::make_unique<DatomValue[]>(kBlock));
    used_ = 0;
  }
  DatomValue* held = &blocks_.back()[used_++];
  *held = value;
  return held;
}

const DatomValue* ValueTable::intern(const DatomValue& value) {
  if (value.is(DatomKind::Str) || value.is(DatomKind::Bytes)) {
    auto& table = value.is(DatomKind::Str) ? texts_ : byte_strings_;
    auto it = table.find(value.shared_bytes().view());
    if (it != table.end()) return it->second;
    const DatomValue* held = store(value);
    // The key must view the held copy's buffer, since the argument's may go away before the table
    // does.
    table.emplace(held->shared_bytes().view(), held);
    return held;
  }
  auto [it, fresh] = by_form_.try_emplace(core::encode_sortable_bytes(value), nullptr);
  if (fresh) it->second = store(value);
  return it->second;
}

void ValueTable::hold(std::span<IndexEntry> entries) {
  std::lock_guard lock(mutex_);
  for (IndexEntry& entry : entries) {
    if (entry.referenced()) entry.hold_at(intern(entry.held_value()));
  }
}

}  // namespace tavoro::db
