// Storage discovery: asking the transactors where the database's storage is, so that the peer
// can read published segments straight from it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tavoro/peer/discovery_error.hpp"
#include "tavoro/peer/tls_options.hpp"
#include "tavoro/store/storage_connection.hpp"

namespace tavoro::peer {

// Asks each endpoint in turn, at most once and without waiting between them, for the storage of
// `database` (the catalog's GetStorageInfo, with the bearer token and TLS settings on every
// channel). The first reply that holds a storage description is the result, whatever backend it
// names (none included: the caller judges that). A reply without one ends discovery at once
// with NoDirectStorageBackend; the endpoints after it are not asked. An endpoint that cannot be
// reached or answers with a status moves on to the next; when all fail, the result is the last
// one's PeerError (Transport, Protocol "bad endpoint: {}", or Status). No endpoints: NoEndpoint,
// without any network activity. Dropping the operation releases the channel in use.
[[nodiscard]] asio::awaitable<std::expected<store::StorageConnection, DiscoveryError>>
discover_storage(std::vector<std::string> endpoints, std::string database,
                 std::optional<std::string> token, std::optional<TlsOptions> tls);

}  // namespace tavoro::peer
