// RemoteDb::query: one server-streaming call, its chunks assembled once the stream has ended.
#include <utility>
#include <vector>

#include "remote/remote_call.hpp"
#include "tavoro/client/remote/query_assembly.hpp"
#include "tavoro/client/remote/remote_client.hpp"
#include "tavoro/client/remote/remote_wire.hpp"
#include "tavoro/protocol/requests.hpp"

namespace tavoro::client {

ClientTask<QueryResult> RemoteDb::query(ViewSelector view, core::EdnValue query,
                                        std::vector<core::EdnValue> args,
                                        std::optional<std::uint64_t> fuel) const {
  // A limit of 0 is not written, so the server reads it as no limit.
  const auto request = protocol::make_query_request(
      remote_database_view(database_, view), wire_bytes(query),
      wire_bytes(core::EdnValue::vector(std::move(args))), fuel.value_or(0));
  auto opening = remote_stream<v1::QueryResultChunk>(*this, kPeerServerQuery, request);
  auto stream = co_await std::move(opening);
  std::vector<v1::QueryResultChunk> chunks;
  for (;;) {
    auto pending = stream.next();
    auto step = co_await std::move(pending);
    if (!step) co_return std::unexpected(ClientError::status(std::move(step.error())));
    if (!*step) break;
    chunks.push_back(std::move(**step));
  }
  auto value = assemble_query_result(chunks);
  if (!value) co_return std::unexpected(ClientError::decode(std::move(value.error())));
  co_return QueryResult{std::move(*value), streamed_result_shape(chunks)};
}

}  // namespace tavoro::client
