// Which failures of a local transaction are worth another attempt, perhaps on another transactor.
#pragma once

#include "tavoro/peer/peer_error.hpp"

namespace tavoro::peer {

// True for a transport error; for status 9 (failed precondition) whose message contains
// "standby" or "deposed" (a transactor that is not the active one); and for status 14
// (unavailable) whose message contains "connect". The tests are plain, case-sensitive substring
// tests on the message bytes. False for everything else.
[[nodiscard]] bool is_failover_error(const PeerError& error);

}  // namespace tavoro::peer
