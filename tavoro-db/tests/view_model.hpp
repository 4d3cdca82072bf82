// A brute-force model of what each view shows, computed straight from a transaction log by the
// definitions of the views, and the index contents that follow from it.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tavoro/db/index_set.hpp"

namespace tavoro::db {

// The entity of sequence `seq` in the user partition.
inline core::EntityId user(std::uint64_t seq) {
  return core::EntityId{(std::uint64_t{2} << 42) | seq};
}

inline constexpr core::IndexKind kKinds[] = {core::IndexKind::Eavt, core::IndexKind::Aevt,
                                             core::IndexKind::Avet, core::IndexKind::Vaet};

inline std::vector<core::Datom> model_view(const std::vector<std::vector<core::Datom>>& log,
                                           const View& view, const AttrIndexingFn& attrs) {
  std::vector<core::Datom> out;
  if (view.kind == ViewKind::History) {
    for (const auto& tx : log) {
      for (const core::Datom& d : tx) {
        if (!attrs(d.a).no_history) out.push_back(d);
      }
    }
    return out;
  }
  std::map<std::tuple<std::uint64_t, std::uint64_t, core::DatomValue>, core::Datom> latest;
  for (const auto& tx : log) {
    for (const core::Datom& d : tx) {
      if (view.kind == ViewKind::AsOf && d.tx.tx_t() > view.t) continue;
      latest.insert_or_assign({d.e.value, d.a.value, d.v}, d);
    }
  }
  for (const auto& [k, d] : latest) {
    if (!d.added) continue;
    if (view.kind == ViewKind::Since && d.tx.tx_t() <= view.t) continue;
    out.push_back(d);
  }
  return out;
}

// The key of d in index `kind`: the full key when `full`, else the current-style one.
inline std::string index_key_of(core::IndexKind kind, bool full, const core::Datom& d) {
  std::string key;
  if (full) {
    core::append_index_key(kind, d, key);
  } else {
    append_current_key(kind, d, key);
  }
  return key;
}

using Entries = std::map<std::string, core::Datom>;

inline Entries expected_index(const std::vector<core::Datom>& datoms, core::IndexKind kind,
                              bool full, const AttrIndexingFn& attrs) {
  Entries out;
  for (const core::Datom& d : datoms) {
    if (kind == core::IndexKind::Avet && !attrs(d.a).avet) continue;
    if (kind == core::IndexKind::Vaet && !d.v.is(core::DatomKind::Ref)) continue;
    out.insert_or_assign(index_key_of(kind, full, d), d);
  }
  return out;
}

// The entries of an index by a walk of it, which must meet its keys strictly ascending.
inline Entries actual_index(const IndexSet& set, core::IndexKind kind) {
  Entries out;
  for (IndexCursor c = set.of(kind).begin(); c.valid(); c.next()) {
    std::string key(c.key());
    EXPECT_TRUE(out.empty() || out.rbegin()->first < key)
        << "index " << static_cast<int>(kind) << " out of order at entry " << out.size();
    out.emplace_hint(out.end(), std::move(key), *c.value());
  }
  EXPECT_EQ(out.size(), set.of(kind).size());
  return out;
}

}  // namespace tavoro::db
