// The reader's protection view as the query context carries it: which class keys the reader
// holds and which attributes it must not see.
//
// Placeholder: the protected-reads layer of the database value (the reader with its class keys
// and unseal cache, presenting values, visibility tests) is not built yet. This type holds the
// view's two shared handles so the context can carry them; when that layer lands, its
// ProtectionView replaces this one.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

namespace tavoro::query {

// A reader's class keys and cache of unsealed values; defined by the protected-reads layer.
struct ProtectionReader;

struct ProtectionView {
  // Absent: values are shown as stored.
  std::shared_ptr<const ProtectionReader> reader;
  // Attribute ids whose values this reader must not see at all; absent: none.
  std::shared_ptr<const std::set<std::uint64_t>> hidden;
};

}  // namespace tavoro::query
