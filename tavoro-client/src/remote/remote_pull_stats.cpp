// The unary reads of RemoteDb: pull and stats.
#include <span>
#include <utility>

#include "remote/remote_call.hpp"
#include "tavoro/client/remote/remote_client.hpp"
#include "tavoro/client/remote/remote_wire.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/protocol/requests.hpp"

namespace tavoro::client {

ClientTask<core::EdnValue> RemoteDb::pull(ViewSelector view, core::EdnValue pattern,
                                          core::EdnValue entity) const {
  // Pattern and entity are encoded as two separate wire values, and the view travels with the
  // database name.
  const auto request = protocol::make_pull_request(remote_database_view(database_, view),
                                                   wire_bytes(pattern), wire_bytes(entity));
  // The call takes its own copies of the channel, method and token and the serialized request, so
  // nothing of this object is read during the wait.
  auto call = remote_unary_call<v1::PullResponse>(*this, kPeerServerPull, request);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reference into reply, which stays in the coroutine frame until the result has been decoded.
  const std::string& result = reply->result();
  auto value = core::decode_wire(
      std::span(reinterpret_cast<const std::uint8_t*>(result.data()), result.size()));
  // A reply that arrives but does not decode fails as Wire, whereas a failed call keeps its
  // Status.
  if (!value) co_return std::unexpected(ClientError::wire(value.error()));
  co_return std::move(*value);
}

// Works like pull, but the reply holds plain fields, so after a successful call no decoding step
// can fail.
ClientTask<DbStats> RemoteDb::stats(ViewSelector view) const {
  const auto request = protocol::make_db_stats_request(remote_database_view(database_, view));
  auto call = remote_unary_call<v1::DbStatsResponse>(*this, kPeerServerDbStats, request);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return DbStats{reply->basis_t(), reply->datom_count(), reply->entity_count(),
                    reply->attribute_count()};
}

}  // namespace tavoro::client
