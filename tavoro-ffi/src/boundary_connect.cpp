#include "tavoro/ffi/boundary_connect.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include "tavoro/ffi/boundary_conversions.hpp"
#include "tavoro/ffi/boundary_discovery_error.hpp"
#include "tavoro/peer/storage_discovery.hpp"

namespace tavoro::ffi {
namespace {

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
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `text[i]` of well-formed UTF-8, advancing `i` past it. A malformed byte
// reads as itself, which is not white space.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra > text.size()) return lead;
  std::uint32_t c = lead & (0x3F >> extra);
  for (std::size_t k = 0; k < extra; ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  return c;
}

}  // namespace

std::expected<std::string, BoundaryError> storage_backend_kind_name(
    const store::StorageConnection& storage) {
  return std::visit(KindName{}, storage.backend);
}

BoundaryTask<std::string> boundary_discover_storage_backend(TransactorTarget target) {
  auto task = peer::discover_storage(std::move(target.endpoints), std::move(target.database),
                                     std::move(target.token), std::move(target.tls));
  auto storage = co_await std::move(task);
  if (!storage)
    co_return std::unexpected(boundary_error_from_discovery(std::move(storage.error())));
  co_return storage_backend_kind_name(*storage);
}

std::optional<BoundaryError> check_transactor_endpoints(const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return boundary_no_transactor_endpoint();
  return std::nullopt;
}

std::optional<BoundaryError> check_peer_server_endpoint(std::string_view endpoint) {
  for (std::size_t i = 0; i < endpoint.size();) {
    if (!is_white_space(next_code_point(endpoint, i))) return std::nullopt;
  }
  return boundary_no_peer_server_endpoint();
}

}  // namespace tavoro::ffi
