// Endpoint texts come from callers and from a transactor's catalog reply. Parsing never crashes
// and accepts only UTF-8; what it hands to the gRPC stack is printable ASCII (the stack aborts the
// process on some other bytes in an authority); a Unix target percent-decodes back to the socket
// path; and an endpoint written out again as a URI parses to the same place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tavoro/core/coding.hpp"
#include "tavoro/core/text.hpp"
#include "tavoro/peer/endpoint.hpp"

namespace {

using tavoro::peer::Endpoint;

void check(bool ok) {
  if (!ok) std::abort();
}

bool printable_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// The path a "unix:" target names, decoding its percent escapes; none for a malformed escape.
std::optional<std::string> unix_target_path(std::string_view target) {
  if (!target.starts_with("unix:")) return std::nullopt;
  target.remove_prefix(5);
  std::string path;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return std::nullopt;
    const int hi = tavoro::core::hex_digit_value(target[i + 1]);
    const int lo = tavoro::core::hex_digit_value(target[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path += static_cast<char>((hi << 4) | lo);
    i += 2;
  }
  return path;
}

void check_unix(const Endpoint& endpoint) {
  check(endpoint.host.empty() && !endpoint.authority_override.empty());
  check(unix_target_path(endpoint.target) == endpoint.socket_path);
  const auto again = tavoro::peer::parse_endpoint("unix://" + endpoint.socket_path);
  check(again && again->kind == Endpoint::Kind::UnixSocket &&
        again->socket_path == endpoint.socket_path && again->target == endpoint.target);
}

void check_tcp(const Endpoint& endpoint) {
  check(!endpoint.host.empty() && endpoint.socket_path.empty());
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  const std::string uri = ipv6 ? fmt::format("http://[{}]:{}", endpoint.host, endpoint.port)
                               : fmt::format("http://{}:{}", endpoint.host, endpoint.port);
  const auto again = tavoro::peer::parse_endpoint(uri);
  check(again && again->kind == Endpoint::Kind::Tcp && again->host == endpoint.host &&
        again->port == endpoint.port && again->target == endpoint.target);
  check(again->is_local() == endpoint.is_local());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto endpoint = tavoro::peer::parse_endpoint(text);
  if (!endpoint) return 0;
  check(tavoro::core::is_valid_utf8(text));
  check(printable_ascii(endpoint->target) && printable_ascii(endpoint->authority_override));
  if (endpoint->kind == Endpoint::Kind::UnixSocket) {
    check_unix(*endpoint);
  } else {
    check_tcp(*endpoint);
  }
  return 0;
}
