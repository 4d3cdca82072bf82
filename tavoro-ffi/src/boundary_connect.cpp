/*
 * Opens local and remote peers and discovers which storage backend a transactor uses, reporting
 * failures as boundary errors. A local connect checks the endpoint list, builds a peer
 * configuration, optionally swaps in a segment source read straight from storage, and then starts
 * the peer. A remote connect checks its endpoint text, opens a channel and puts a client on top.
 * Both end in a new peer handle, and each awaited step returns at its first failure.
 */
#include "tavoro/ffi/boundary_connect.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include "tavoro/client/local_client.hpp"
#include "tavoro/client/remote/remote_channel.hpp"
#include "tavoro/client/remote/remote_client.hpp"
#include "tavoro/ffi/boundary_client_error.hpp"
#include "tavoro/ffi/boundary_conversions.hpp"
#include "tavoro/ffi/boundary_discovery_error.hpp"
#include "tavoro/peer/peer_start.hpp"
#include "tavoro/peer/storage_discovery.hpp"
#include "tavoro/peer/store_segment_source.hpp"
#include "tavoro/store/discovery.hpp"
#include "tavoro/store/open_store.hpp"

namespace tavoro::ffi {
namespace {

// A connection without a backend is an error here rather than an empty name. A plugin's own kind
// string is returned unchanged, with its case and spaces intact.
struct KindName {
  std::expected<std::string, BoundaryError> operator()(const std::monostate&) const {
    return std::unexpected(boundary_no_direct_storage_backend());
  }
  std::expected<std::string, BoundaryError> operator()(const store::MemoryStorage&) const {
    return "memory";
  }
  std::expected<std::string, BoundaryError> operator()(const store::FilesystemStorage&) const {
    return "filesystem";
  }
  std::expected<std::string, BoundaryError> operator()(const store::PostgreSqlStorage&) const {
    return "postgres";
  }
  std::expected<std::string, BoundaryError> operator()(const store::TursoStorage&) const {
    return "turso";
  }
  std::expected<std::string, BoundaryError> operator()(const store::S3Storage&) const {
    return "s3";
  }
  std::expected<std::string, BoundaryError> operator()(const store::PluginStorage& p) const {
    return p.kind;
  }
};

// Unicode's White_Space property.
bool is_white_space(std::uint32_t c) {
  // The 0x2000 range stops at 0x200A, so the zero-width space U+200B counts as text.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `text[i]` of well-formed UTF-8, advancing `i` past it. A malformed byte
// reads as itself, which is not white space.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  // The lead byte gives the number of continuation bytes: 0xE3 yields 2, 0xC2 yields 1, and ASCII
  // yields 0.
  const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  // The index is already past the lead, so a sequence that ends exactly at the end of the text is
  // accepted. A cut-off one returns its lead alone, with the index moved by one, so the caller's
  // loop still advances.
  if (extra == 0 || i + extra > text.size()) return lead;
  // The mask keeps the lead's payload bits. For E3 80 80 it is 0x0F, leaving 3; the loop then
  // makes 0xC0 and finally 0x3000, the ideographic space.
  std::uint32_t c = lead & (0x3F >> extra);
  for (std::size_t k = 0; k < extra; ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  return c;
}

// Unsupported passes its message through, while InvalidConfig leaves the switch to gain a prefix:
// backend "s3" with message "no bucket" reads "invalid s3 storage config: no bucket".
BoundaryError descriptor_failure(const store::DescriptorError& error) {
  switch (error.kind) {
    case store::DescriptorError::Kind::NoBackend:
      return boundary_no_direct_storage_backend();
    case store::DescriptorError::Kind::Unsupported:
      return boundary_storage_error(error.message);
    case store::DescriptorError::Kind::InvalidConfig:
      break;
  }
  return boundary_storage_error("invalid " + error.backend + " storage config: " + error.message);
}

// The fields are copied, not moved, because the direct-storage path reads the same target again
// for discovery.
peer::PeerConfig peer_config(const TransactorTarget& target) {
  peer::PeerConfig config;
  config.endpoints = target.endpoints;
  config.database = target.database;
  config.token = target.token;
  if (target.tls) config.tls = peer::client_tls_config(*target.tls);
  return config;
}

// Steps 5 to 9: the configuration reading its snapshot from the transactors' own storage.
BoundaryTask<peer::PeerConfig> with_direct_storage(peer::PeerConfig config,
                                                   const LocalConnectRequest& request) {
  // The request is held by reference across every suspension below, so the caller must keep it
  // alive until this task ends. boundary_connect_local does so by awaiting the task while the
  // request sits in its own frame.
  const TransactorTarget& t = request.target;
  auto discovery = peer::discover_storage(t.endpoints, t.database, t.token, t.tls);
  auto storage = co_await std::move(discovery);
  if (!storage)
    co_return std::unexpected(boundary_error_from_discovery(std::move(storage.error())));
  auto descriptor = store::descriptor_from_storage_info(*storage);
  if (!descriptor) co_return std::unexpected(descriptor_failure(descriptor.error()));
  auto opening = store::open_existing_store(std::move(*descriptor));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(boundary_error_from_store(opened.error()));
  auto source = peer::store_segment_source(std::move(*opened));
  // Without cache settings the peer reads from the source directly. With them, a cache that cannot
  // be set up fails the connect instead of falling back to uncached reads.
  if (!request.segment_cache) co_return peer::with_segment_source(std::move(config), source);
  auto cached = peer::with_segment_cache(std::move(config), source, *request.segment_cache);
  if (!cached) co_return std::unexpected(boundary_storage_error(cached.error().text));
  co_return std::move(*cached);
}

}  // namespace

BoundaryTask<std::shared_ptr<PeerHandle>> boundary_connect_local(LocalConnectRequest request) {
  // An empty endpoint list is refused before any discovery or peer start is attempted.
  if (auto no_endpoint = check_transactor_endpoints(request.target.endpoints))
    co_return std::unexpected(std::move(*no_endpoint));
  peer::PeerConfig config = peer_config(request.target);
  if (request.direct_storage) {
    auto preparing = with_direct_storage(std::move(config), request);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    // The configuration was moved into the preparation, so it has to be replaced by the prepared
    // one before the peer starts.
    config = std::move(*prepared);
  }
  auto starting = peer::start_peer(std::move(config));
  auto started = co_await std::move(starting);
  // A start failure is wrapped as a client error so that it gets the same kind, text and code as a
  // peer error raised by a later operation.
  if (!started)
    co_return std::unexpected(
        boundary_error_from_client(client::ClientError::peer(std::move(started.error()))));
  co_return new_peer_handle(std::make_shared<const client::LocalClient>(std::move(*started)));
}

BoundaryTask<std::shared_ptr<PeerHandle>> boundary_connect_remote(
    std::string endpoint, std::string database, std::optional<std::string> token,
    std::optional<peer::TlsOptions> tls) {
  if (auto blank = check_peer_server_endpoint(endpoint))
    co_return std::unexpected(std::move(*blank));
  std::optional<peer::ChannelTlsSettings> settings;
  if (tls) settings = peer::client_tls_config(std::move(*tls));
  // The channel learns only whether a token exists; the token itself goes to the client. The flag
  // is taken before the token is moved.
  const bool carries_token = token.has_value();
  auto connecting =
      client::connect_remote_channel(std::move(endpoint), std::move(settings), carries_token);
  auto channel = co_await std::move(connecting);
  if (!channel) co_return std::unexpected(boundary_error_from_client(std::move(channel.error())));
  co_return new_peer_handle(
      client::new_remote_client(std::move(*channel), std::move(database), std::move(token)));
}

std::expected<std::string, BoundaryError> storage_backend_kind_name(
    const store::StorageConnection& storage) {
  return std::visit(KindName{}, storage.backend);
}

BoundaryTask<std::string> boundary_discover_storage_backend(TransactorTarget target) {
  // The list is not checked for emptiness first, so an empty one ends in discovery's own error,
  // "no transactor endpoint accepted storage discovery".
  auto task = peer::discover_storage(std::move(target.endpoints), std::move(target.database),
                                     std::move(target.token), std::move(target.tls));
  auto storage = co_await std::move(task);
  if (!storage)
    co_return std::unexpected(boundary_error_from_discovery(std::move(storage.error())));
  co_return storage_backend_kind_name(*storage);
}

std::optional<BoundaryError> check_transactor_endpoints(const std::vector<std::string>& endpoints) {
  // Only the count matters: a list holding one empty string passes.
  if (endpoints.empty()) return boundary_no_transactor_endpoint();
  return std::nullopt;
}

std::optional<BoundaryError> check_peer_server_endpoint(std::string_view endpoint) {
  // The decoder moves the index, and the first character that is not white space accepts the
  // endpoint. An empty string skips the loop and is reported as missing.
  for (std::size_t i = 0; i < endpoint.size();) {
    if (!is_white_space(next_code_point(endpoint, i))) return std::nullopt;
  }
  return boundary_no_peer_server_endpoint();
}

}  // namespace tavoro::ffi
