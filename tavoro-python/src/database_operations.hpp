// The operations behind the methods of _PeerBackend and _DbBackend, as the hand-over runs them:
// each awaits its boundary operation without the interpreter lock, then builds its whole result
// (or raises its error) in one lock section.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "hand_over.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/ffi/handles.hpp"

namespace tavoro::python {

// A _DbBackend over a new child of the connection.
[[nodiscard]] Operation db_operation(std::shared_ptr<ffi::PeerHandle> peer);
[[nodiscard]] Operation sync_operation(std::shared_ptr<ffi::PeerHandle> peer);
// The _TxReportData record of the transaction.
[[nodiscard]] Operation transact_operation(std::shared_ptr<ffi::PeerHandle> peer,
                                           core::EdnValue tx_data);
// Closes the connection and its children; None. Never waits.
[[nodiscard]] Operation close_operation(std::shared_ptr<ffi::PeerHandle> peer);

// The reads: the converted result value, a list of Datom records, a DbStats record. A query's
// outcome goes through `early` when the backend hands it over on the pool.
[[nodiscard]] Operation query_operation(ffi::DbPair pair, core::EdnValue query,
                                        std::vector<core::EdnValue> args,
                                        std::optional<std::uint64_t> fuel, EarlyDelivery early);
// A query started on the calling thread, as a DirectStart: true when the backend took it (a local
// connection whose first read is done, with a query that parses and binds), its outcome then
// going through the EarlyDelivery that `make_early` makes; false, with nothing taken, when
// query_operation must run it.
[[nodiscard]] bool start_query_at_once(const ffi::DbPair& pair, core::EdnValue& query,
                                       std::vector<core::EdnValue>& args,
                                       std::optional<std::uint64_t> fuel,
                                       std::move_only_function<EarlyDelivery()>& make_early,
                                       std::shared_ptr<std::atomic<bool>> cancel);
[[nodiscard]] Operation pull_operation(ffi::DbPair pair, core::EdnValue pattern,
                                       core::EdnValue entity);
[[nodiscard]] Operation datoms_operation(ffi::DbPair pair, core::IndexKind index,
                                         std::vector<core::EdnValue> components,
                                         std::uint64_t limit);
[[nodiscard]] Operation stats_operation(ffi::DbPair pair);

}  // namespace tavoro::python
