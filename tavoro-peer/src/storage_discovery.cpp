/*
 * Asks a list of endpoints, one after another, which storage backend a database uses, and turns
 * the first reply into the storage layer's own description. Each attempt opens its own channel,
 * makes one unary call and yields either the reply or a PeerError. A failed attempt moves on to
 * the next endpoint, while a reply ends the search even when it names no storage.
 */
#include "tavoro/peer/storage_discovery.hpp"

#include <utility>

#include "tavoro/peer/authorized_call.hpp"
#include "tavoro/peer/peer_config.hpp"
#include "tavoro/peer/transactor_channel.hpp"
#include "tavoro/protocol/requests.hpp"
#include "tavoro/v1/catalog.pb.h"

namespace tavoro::peer {
namespace {

constexpr const char* kGetStorageInfoMethod = "/tavoro.v1.Catalog/GetStorageInfo";

// The values are passed by position, so their order must match store::S3Storage; two swapped
// strings would still compile.
store::S3Storage s3_of(const v1::S3Storage& s3) {
  return {s3.bucket(),        s3.prefix(), s3.access_key_id(), s3.secret_access_key(),
          s3.session_token(), s3.region(), s3.endpoint_url(),  s3.expires_unix_seconds()};
}

// The message's description as the storage layer reads it.
store::StorageConnection storage_of(const v1::StorageConnection& message) {
  store::StorageConnection storage;
  switch (message.backend_case()) {
    case v1::StorageConnection::kMemory:
      storage.backend = store::MemoryStorage{};
      break;
    case v1::StorageConnection::kFilesystem:
      storage.backend = store::FilesystemStorage{message.filesystem().data_dir()};
      break;
    case v1::StorageConnection::kPostgresql:
      storage.backend = store::PostgreSqlStorage{message.postgresql().connection_string()};
      break;
    case v1::StorageConnection::kTurso:
      storage.backend = store::TursoStorage{message.turso().path()};
      break;
    case v1::StorageConnection::kS3:
      storage.backend = s3_of(message.s3());
      break;
    case v1::StorageConnection::kPlugin:
      storage.backend =
          store::PluginStorage{message.plugin().kind(), message.plugin().config_json()};
      break;
    // `backend` keeps its default value here. discover_storage only tests that the storage message
    // is present, so a message with no backend set takes this path.
    case v1::StorageConnection::BACKEND_NOT_SET:
      break;
  }
  return storage;
}

using InfoResult = std::expected<v1::GetStorageInfoResponse, PeerError>;

// One endpoint's answer. Its channel is released when this returns.
asio::awaitable<InfoResult> ask_endpoint(const std::string& endpoint, const std::string& database,
                                         const std::optional<std::string>& token,
                                         const std::optional<TlsOptions>& tls) {
  // The channel carries no database name of its own: the request names it.
  PeerConfig config = single_endpoint_config(endpoint, "");
  config.token = token;
  if (tls) config.tls = client_tls_config(*tls);
  // A connected channel is a ready one: connect_transactor waits for it within the time limit.
  auto connecting = connect_transactor(endpoint, config);
  auto channel = co_await std::move(connecting);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto calling = authorized_unary_call<v1::GetStorageInfoResponse>(
      std::move(*channel), kGetStorageInfoMethod, protocol::make_storage_info_request(database),
      token);
  auto reply = co_await std::move(calling);
  // The call fails with a gRPC status; wrapping it gives both failure paths of this function the
  // same error type.
  if (!reply) co_return std::unexpected(PeerError{std::move(reply.error())});
  co_return std::move(*reply);
}

}  // namespace

// The arguments are taken by value so that the coroutine frame owns them. ask_endpoint borrows
// them by reference, which holds because each attempt is awaited to its end before the next one
// starts.
asio::awaitable<std::expected<store::StorageConnection, DiscoveryError>> discover_storage(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<TlsOptions> tls) {
  // This is the error returned when `endpoints` is empty, since the loop body then never runs.
  DiscoveryError last = DiscoveryError::no_endpoint();
  for (const std::string& endpoint : endpoints) {
    auto asking = ask_endpoint(endpoint, database, token, tls);
    auto reply = co_await std::move(asking);
    if (!reply) {
      // Only the last endpoint's failure is reported; earlier ones are forgotten.
      last = DiscoveryError::endpoint(std::move(reply.error()));
      continue;
    }
    // A reply without storage is a final answer, so the remaining endpoints are not asked.
    if (!reply->has_storage())
      co_return std::unexpected(DiscoveryError::no_direct_storage_backend());
    co_return storage_of(reply->storage());
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace tavoro::peer
