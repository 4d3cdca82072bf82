// What every remote call sends besides its own arguments: the view message and encoded values.
#pragma once

#include <string>
#include <string_view>

#include "tavoro/client/view_selector.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/v1/peer_server.pb.h"

namespace tavoro::client {

// The view message of a call on `database` under `view`: the name (left out when empty) and the
// one member that the view's kind sets, written even when its value is 0 (history: always true).
// An instant travels as the 64 bits of its millisecond count.
[[nodiscard]] v1::DatabaseView remote_database_view(std::string_view database, ViewSelector view);

// The wire form of `value`, as the bytes of a message field.
[[nodiscard]] std::string wire_bytes(const core::EdnValue& value);

}  // namespace tavoro::client
