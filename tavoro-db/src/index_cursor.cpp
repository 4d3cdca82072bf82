#include <string>

#include "tavoro/db/index_set.hpp"

namespace tavoro::db {

namespace {

void append_datom_key(core::IndexKind kind, bool full, const core::Datom& datom, std::string& out) {
  if (full) {
    core::append_index_key(kind, datom, out);
  } else {
    append_current_key(kind, datom, out);
  }
}

void append_entry_key(core::IndexKind kind, bool full, const IndexEntry& entry, std::string& out) {
  append_datom_key(kind, full, entry.datom(), out);
}

}  // namespace

// The key is encoded from the datom value() hands out, made once for both.
std::string_view IndexCursor::key() const {
  if (key_.empty()) append_datom_key(at_.kind(), at_.full(), *value(), key_);
  return key_;
}

const core::Datom* IndexCursor::value() const {
  if (!datom_made_) {
    datom_ = at_.entry().datom();
    datom_made_ = true;
  }
  return &datom_;
}

IndexCursor IndexMap::lower_bound(std::string_view key) const {
  std::string probe;
  auto below = [&](const IndexEntry& x) {
    probe.clear();
    append_entry_key(tree_.kind(), tree_.full(), x, probe);
    return probe < key;
  };
  return tree_.lower_bound(below);
}

}  // namespace tavoro::db
