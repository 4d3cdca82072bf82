// The datom scan of the local backend: its key prefix from the call's components, and the walk
// that presents each value to the reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavoro/client/client_error.hpp"
#include "tavoro/client/db_backend.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/db/index_set.hpp"
#include "tavoro/peer/protection_state.hpp"

namespace tavoro::client {

// True when some attribute of `schema` is protected now (db::attribute_is_protected). Without one,
// every reader sees every value as stored, so a read needs no reader at all.
[[nodiscard]] bool protects_any_attribute(const db::Schema& schema);

// The entries of one index that a datoms call asks for: those whose key begins with `prefix`.
struct DatomsRange {
  core::IndexKind index = core::IndexKind::Eavt;
  std::string prefix;
  // The entity and attribute components when no value component was given. Ids take fixed-width
  // bytes in a key, so an entry lies in the range exactly when its ids equal these, and the scan
  // never needs to build the entry's key.
  std::optional<core::EntityId> e;
  std::optional<core::EntityId> a;
  bool value_given = false;

  // REQUIRES: cursor.valid().
  [[nodiscard]] bool contains(const db::IndexCursor& cursor) const;
};

// The range the components give, each read by the role of its position in `index`. Fails with
// ClientError::Decode: "at most three components", "unknown attribute {}", "bad value {}" or
// resolve_entity's texts.
[[nodiscard]] std::expected<DatomsRange, ClientError> datoms_range(
    const db::Db& viewed, core::IndexKind index, std::span<const core::EdnValue> components);

// The first `limit` rows of the range that the reader may see, in index order; hidden values are
// skipped and not counted. Fails with ClientError::Query for a value whose class refuses it
// ("protection class {} is not readable without its key") or a value that cannot be presented
// ("type error: {}"); no rows then. `cancel`, when not null, is read before each entry: once it
// is raised (from another thread) the scan stops there and fails as a cancelled query does, with
// ClientError::Query carrying the engine's fuel exhaustion.
[[nodiscard]] std::expected<std::vector<DatomRow>, ClientError> scan_datom_rows(
    const db::Db& viewed, const DatomsRange& range, std::uint64_t limit,
    const peer::ProtectionState& reader, const std::atomic<bool>* cancel = nullptr);

}  // namespace tavoro::client
