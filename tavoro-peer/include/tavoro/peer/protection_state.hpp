// A connection's protection state: the class keys it holds, wrapped in the reader through which
// every protected value is unsealed or sealed. Built once, on the first operation that needs it,
// then shared by every snapshot, view and operation of the connection.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "tavoro/db/db.hpp"
#include "tavoro/db/protect/protection_reader.hpp"
#include "tavoro/peer/class_key_source.hpp"
#include "tavoro/peer/peer_error.hpp"
#include "tavoro/runtime/once_cell.hpp"

namespace tavoro::peer {

using ProtectionState = std::shared_ptr<db::protect::ProtectionReader>;

// Holds the state once built. One builder at a time; a failed, cancelled or throwing build
// stores nothing, and the next waiter builds again. Never emptied once set.
using ProtectionCell = runtime::OnceCell<ProtectionState>;

// Builds the state: without a key source an empty one (the database is not read); with one, the
// key of every protection class of the current database's schema at its current epoch, asked for
// one class at a time in ascending class id. A class the source refuses stays without key. Fails
// with PeerError::Protocol "key identity must not be empty" for a class without key identity.
[[nodiscard]] asio::awaitable<std::expected<ProtectionState, PeerError>> build_protection_state(
    SharedClassKeySource source, std::function<db::Db()> current_db);

// The state stored in `cell`, building it with build_protection_state when none is stored yet.
// After the first build a call costs one flag check and one reference-count increment.
[[nodiscard]] asio::awaitable<std::expected<ProtectionState, PeerError>> cached_protection_state(
    ProtectionCell& cell, SharedClassKeySource source, std::function<db::Db()> current_db);

}  // namespace tavoro::peer
