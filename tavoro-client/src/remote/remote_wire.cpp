#include "tavoro/client/remote/remote_wire.hpp"

#include "tavoro/core/wire_codec.hpp"
#include "tavoro/protocol/requests.hpp"

namespace tavoro::client {

v1::DatabaseView remote_database_view(std::string_view database, ViewSelector view) {
  // The selector's kinds are numbered as the protocol's view kinds.
  return protocol::make_database_view(database, static_cast<protocol::ViewKind>(view.kind),
                                      view.value);
}

std::string wire_bytes(const core::EdnValue& value) {
  const auto bytes = core::encode_wire(value);
  return {bytes.begin(), bytes.end()};
}

}  // namespace tavoro::client
