// The operations behind the connect-type functions, as the hand-over runs them.
#pragma once

#include <optional>
#include <string>

#include "connect_options.hpp"
#include "hand_over.hpp"
#include "tavoro/ffi/boundary_connect.hpp"

namespace tavoro::python {

// The target of a connect-type call from its converted arguments.
[[nodiscard]] ffi::TransactorTarget transactor_target(std::vector<std::string> endpoints,
                                                      std::string database,
                                                      std::optional<std::string> token,
                                                      std::optional<TlsOptions> tls);

// The transactor's storage backend kind as a str.
[[nodiscard]] Operation discover_operation(ffi::TransactorTarget target);

// A _PeerBackend over a new local or remote connection.
[[nodiscard]] Operation connect_local_operation(ConnectLocalOptions options);
[[nodiscard]] Operation connect_remote_operation(std::string endpoint, std::string database,
                                                 std::optional<std::string> token,
                                                 std::optional<TlsOptions> tls);

}  // namespace tavoro::python
