/*
 * Default query entry points for a backend that has no way of its own to finish a query elsewhere:
 * query_finishing awaits the plain query, and start_query declines.
 */
#include "tavoro/client/db_backend.hpp"

#include <utility>

namespace tavoro::client {

ClientTask<std::optional<QueryResult>> DbBackend::query_finishing(ViewSelector view,
                                                                  core::EdnValue query,
                                                                  std::vector<core::EdnValue> args,
                                                                  std::optional<std::uint64_t> fuel,
                                                                  QueryFinish /*finish*/) const {
  auto result = co_await this->query(view, std::move(query), std::move(args), fuel);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A filled optional tells the caller that the result is still its own to deliver; `finish` has
  // not been called.
  co_return std::optional<QueryResult>(*std::move(result));
}

bool DbBackend::start_query(ViewSelector /*view*/, core::EdnValue& /*query*/,
                            std::vector<core::EdnValue>& /*args*/,
                            std::optional<std::uint64_t> /*fuel*/,
                            std::move_only_function<QueryFinish()>& /*make_finish*/,
                            std::shared_ptr<std::atomic<bool>> /*cancel*/) const {
  // Declining leaves `query`, `args` and `make_finish` untouched, so the caller can still use
  // them.
  return false;
}

}  // namespace tavoro::client
