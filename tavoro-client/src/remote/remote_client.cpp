/*
 * Implements the client side of a remote database. A RemoteDb holds the channel, database name and
 * token, and each DbTarget handed out pairs a view with shared ownership of it. db and sync answer
 * without a request, while transact sends the data, decodes the tempids and returns a target fixed
 * at the new basis.
 */
#include "tavoro/client/remote/remote_client.hpp"

#include <span>
#include <utility>

#include "remote/remote_call.hpp"
#include "tavoro/client/remote/remote_wire.hpp"
#include "tavoro/peer/tempids.hpp"
#include "tavoro/protocol/requests.hpp"
#include "tavoro/v1/transactor.pb.h"

namespace tavoro::client {
namespace {

// The tempids of a transaction reply; the decoder's Wire and Protocol failures keep their kind.
std::expected<std::map<std::string, core::EntityId>, ClientError> reply_tempids(
    const std::string& bytes) {
  auto decoded = peer::decode_tempids(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!decoded) {
    // Refers into the decoder's error, so the whole error is moved only once neither kind has
    // matched.
    auto& payload = decoded.error().payload;
    if (auto* wire = std::get_if<core::WireError>(&payload))
      return std::unexpected(ClientError::wire(*wire));
    if (auto* protocol = std::get_if<peer::PeerError::Protocol>(&payload))
      return std::unexpected(ClientError::protocol(std::move(protocol->message)));
    return std::unexpected(ClientError::peer(std::move(decoded.error())));
  }
  std::map<std::string, core::EntityId> tempids;
  // The end hint makes each insertion cheap when tempids come in ascending order; in another order
  // the map is still correct. A repeated tempid keeps its first id.
  for (auto& [tempid, id] : *decoded)
    tempids.emplace_hint(tempids.end(), tempid, core::EntityId{id});
  return tempids;
}

ClientTask<DbTarget> ready_target(DbTarget target) {
  co_return std::move(target);
}

}  // namespace

RemoteDb::RemoteDb(std::shared_ptr<grpc::Channel> channel, std::string database,
                   std::optional<std::string> token)
    : channel_(std::move(channel)), database_(std::move(database)), token_(std::move(token)) {}

// shared_from_this needs this object to be owned by a shared_ptr already, as new_remote_client
// arranges; a RemoteDb on the stack would throw here.
DbTarget RemoteDb::target(ViewSelector view) const {
  return {view, shared_from_this()};
}

RemoteClient::RemoteClient(std::shared_ptr<const RemoteDb> db) : db_(std::move(db)) {}

ClientTask<DbTarget> RemoteClient::db() const {
  return ready_target(db_->target(ViewSelector::current()));
}

ClientTask<DbTarget> RemoteClient::sync() const {
  return ready_target(db_->target(ViewSelector::current()));
}

ClientTask<TransactResult> RemoteClient::transact(std::vector<core::EdnValue> tx_data) const {
  // The backend is held here: the result hands out one more reference to it.
  std::shared_ptr<const RemoteDb> db = db_;
  // From here on only the local db is used, so the call no longer depends on the client object
  // while it waits.
  const auto request = protocol::make_transact_request(
      db->database_name(), wire_bytes(core::EdnValue::vector(std::move(tx_data))));
  auto call = remote_unary_call<v1::TransactResponse>(*db, kPeerServerTransact, request);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The server has already replied with success at this point, so an error from decoding does not
  // mean that the transaction failed.
  auto tempids = reply_tempids(reply->tempids());
  if (!tempids) co_return std::unexpected(std::move(tempids.error()));
  // The target is pinned to the reply's basis: with basis_t 42 it reads as of 42, whatever is
  // transacted later.
  co_return TransactResult{reply->basis_before(), reply->basis_t(), reply->tx_instant(),
                           std::move(*tempids), db->target(ViewSelector::as_of(reply->basis_t()))};
}

std::shared_ptr<RemoteClient> new_remote_client(std::shared_ptr<grpc::Channel> channel,
                                                std::string database,
                                                std::optional<std::string> token) {
  return std::make_shared<RemoteClient>(
      std::make_shared<const RemoteDb>(std::move(channel), std::move(database), std::move(token)));
}

}  // namespace tavoro::client
