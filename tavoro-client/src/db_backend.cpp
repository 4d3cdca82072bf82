#include "tavoro/client/db_backend.hpp"

#include <utility>

namespace tavoro::client {

ClientTask<std::optional<QueryResult>> DbBackend::query_finishing(
    ViewSelector view, core::EdnValue query, std::vector<core::EdnValue> args,
    std::optional<std::uint64_t> fuel, QueryFinish /*finish*/) const {
  auto result = co_await this->query(view, std::move(query), std::move(args), fuel);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::optional<QueryResult>(*std::move(result));
}

}  // namespace tavoro::client
