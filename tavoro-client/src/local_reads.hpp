// The datom scan of the local backend: its key prefix from the call's components, and the walk
// that presents each value to the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tavoro/client/client_error.hpp"
#include "tavoro/client/db_backend.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/peer/protection_state.hpp"

namespace tavoro::client {

// True when some attribute of `schema` is protected now (db::attribute_is_protected). Without one,
// every reader sees every value as stored, so a read needs no reader at all.
[[nodiscard]] bool protects_any_attribute(const db::Schema& schema);

// The key prefix the components give, each read by the role of its position in `index`. Fails
// with ClientError::Decode: "at most three components", "unknown attribute {}", "bad value {}"
// or resolve_entity's texts.
[[nodiscard]] std::expected<std::string, ClientError> datoms_prefix(
    const db::Db& viewed, core::IndexKind index, std::span<const core::EdnValue> components);

// The first `limit` rows of `index` under `prefix` that the reader may see, in index order;
// hidden values are skipped and not counted. Fails with ClientError::Query for a value whose
// class refuses it ("protection class {} is not readable without its key") or a value that
// cannot be presented ("type error: {}"); no rows then.
[[nodiscard]] std::expected<std::vector<DatomRow>, ClientError> scan_datom_rows(
    const db::Db& viewed, core::IndexKind index, const std::string& prefix, std::uint64_t limit,
    const peer::ProtectionState& reader);

}  // namespace tavoro::client
