// The remote connection: RemoteClient, a connection that forwards every operation to a peer
// server, and RemoteDb, the database backend that every database of that connection shares.
// Neither keeps a copy of the database; each operation is one call on the service
// "tavoro.v1.PeerServer" that names the database and the view, and the server answers it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "tavoro/client/db_backend.hpp"
#include "tavoro/client/peer_backend.hpp"

namespace tavoro::client {

// The backend of every database of one remote connection. Immutable once built and shared by
// std::shared_ptr between its RemoteClient, every DbTarget made from it and every call in flight;
// the channel and the token go with the last holder. Calls take no lock: any number may run at
// once from any thread, multiplexed over the one channel.
//
// Every call first waits until the channel takes requests (an idle channel connects here), then
// checks and attaches the token, then calls. Calls are never retried and have no deadline; only
// the wait for a connection is bounded, by the 10 s connect timeout.
// Every failure of a call itself comes back as ClientError::Status: status 2 "Service was not
// ready: connection failed" (or "connection timed out") when the channel does not become ready,
// 13 "token is not valid metadata" when the token cannot be sent, otherwise the status unchanged
// (transport failure, a status from the server, a missing or undecodable reply, a reply over
// 4 MiB).
class RemoteDb final : public DbBackend, public std::enable_shared_from_this<RemoteDb> {
 public:
  // Use new_remote_client; public for std::make_shared.
  RemoteDb(std::shared_ptr<grpc::Channel> channel, std::string database,
           std::optional<std::string> token);

  [[nodiscard]] std::string_view database_name() const noexcept override { return database_; }

  // One query over the view, the result streamed back in chunks and assembled
  // (assemble_query_result). Fails with Status (the call, nothing partial kept) or Decode (a
  // chunk that does not decode, or is not a Vector where rows are expected).
  [[nodiscard]] ClientTask<QueryResult> query(ViewSelector view, core::EdnValue query,
                                              std::vector<core::EdnValue> args,
                                              std::optional<std::uint64_t> fuel) const override;

  // The pulled value exactly as the server encoded it (tagged values stay tagged). Fails with
  // Status, or Wire when the reply's result is not exactly one encoded value (empty included).
  [[nodiscard]] ClientTask<core::EdnValue> pull(ViewSelector view, core::EdnValue pattern,
                                                core::EdnValue entity) const override;

  // The rows the server streams, in arrival order, values rendered for the reader
  // (DatomScanRenderer). Fails with Status, or Wire for a chunk that does not decode;
  // no rows are returned on failure.
  [[nodiscard]] ClientTask<std::vector<DatomRow>> datoms(ViewSelector view, core::IndexKind index,
                                                         std::vector<core::EdnValue> components,
                                                         std::uint64_t limit) const override;

  // The server's counts; a count the reply leaves out reads 0. Fails with Status.
  [[nodiscard]] ClientTask<DbStats> stats(ViewSelector view) const override;

  // A target over this backend with `view` (one more reference to it).
  [[nodiscard]] DbTarget target(ViewSelector view) const;

  [[nodiscard]] const std::shared_ptr<grpc::Channel>& channel() const noexcept { return channel_; }
  [[nodiscard]] const std::optional<std::string>& token() const noexcept { return token_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string database_;
  // Sent as "authorization: Bearer <token>" on every call; checked only when a call is made.
  std::optional<std::string> token_;
};

// A connection to one database behind a peer server. Holds its RemoteDb and nothing else.
class RemoteClient final : public PeerBackend {
 public:
  explicit RemoteClient(std::shared_ptr<const RemoteDb> db);

  [[nodiscard]] std::string_view database_name() const noexcept override {
    return db_->database_name();
  }

  // The current view over the connection's RemoteDb, at once and without any call: each later
  // read gets what the server holds when it arrives there.
  [[nodiscard]] ClientTask<DbTarget> db() const override;

  // Sends the forms, in order, as one encoded vector; the server judges them. The result's
  // db_after reads as of the new basis_t. Fails with Status (the call), Wire (tempids that do
  // not decode), Protocol "tempids must be a map", "bad tempid entry" or "bad entity id"; a
  // tempids failure is reported although the server has applied the transaction.
  [[nodiscard]] ClientTask<TransactResult> transact(
      std::vector<core::EdnValue> tx_data) const override;

  // As db: a remote connection always reads from its server, so there is nothing to wait for.
  [[nodiscard]] ClientTask<DbTarget> sync() const override;

  [[nodiscard]] const std::shared_ptr<const RemoteDb>& remote_db() const noexcept { return db_; }

 private:
  std::shared_ptr<const RemoteDb> db_;
};

// The connection over `channel` (connected; see connect_remote_channel) to `database`, whose
// calls carry `token` when given. Sends nothing and cannot fail: a token that cannot be sent
// fails every later call with status 13 "token is not valid metadata" instead.
[[nodiscard]] std::shared_ptr<RemoteClient> new_remote_client(
    std::shared_ptr<grpc::Channel> channel, std::string database, std::optional<std::string> token);

}  // namespace tavoro::client
