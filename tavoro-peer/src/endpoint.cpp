#include "tavoro/peer/endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "tavoro/core/wire_primitives.hpp"

namespace tavoro::peer {
namespace {

constexpr std::string_view kUnixLongPrefix = "unix://";
constexpr std::string_view kUnixPrefix = "unix:";
// A socket path is no host name; every request on a Unix socket names this authority instead.
constexpr std::string_view kUnixAuthority = "localhost";
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint16_t kDefaultPort = 80;

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// True when every character of `s` may stand in that part of a URI: unreserved, a sub-delimiter,
// one of `extra`, or a percent sign followed by two hex digits.
bool is_uri_text(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  return std::ranges::all_of(
      s, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

bool is_ipv6_literal(std::string_view host) {
  // inet_pton reads a C string: a NUL would end the address early and let what follows it
  // through, into the target the gRPC stack reads as a C string too.
  if (host.find('\0') != std::string_view::npos) return false;
  std::array<unsigned char, 16> address{};
  const std::string copy(host);
  return inet_pton(AF_INET6, copy.c_str(), address.data()) == 1;
}

// The port text after the host: empty for the scheme's default, else decimal up to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return scheme == "https" ? kHttpsPort : kDefaultPort;
  if (text.size() > 5 || !std::ranges::all_of(text, is_digit)) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

struct HostPort {
  std::string host;
  bool bracketed = false;
  std::string_view port_text;
  bool has_port = false;
};

// Splits the authority into host and port; none when the host is empty or malformed.
std::optional<HostPort> split_authority(std::string_view authority) {
  HostPort out;
  std::string_view after;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    out.bracketed = true;
    if (!is_ipv6_literal(out.host)) return std::nullopt;
    after = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (out.host.empty() || !is_uri_text(out.host, "")) return std::nullopt;
    after = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (!after.empty()) {
    if (after.front() != ':') return std::nullopt;
    out.port_text = after.substr(1);
    out.has_port = true;
  }
  return out;
}

std::expected<Endpoint, TransportError> parse_uri(std::string_view text) {
  const auto invalid = std::unexpected(TransportError::invalid_uri());
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !is_scheme(text.substr(0, colon))) return invalid;
  const std::string_view scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return invalid;
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (!is_uri_text(tail, ":@/?#")) return invalid;
  const auto host_port = split_authority(authority);
  if (!host_port) return invalid;
  const auto port = parse_port(host_port->port_text, scheme);
  if (!port) return invalid;
  Endpoint endpoint;
  endpoint.kind = Endpoint::Kind::Tcp;
  endpoint.host = host_port->host;
  endpoint.port = *port;
  endpoint.target = host_port->bracketed
                        ? fmt::format("dns:///[{}]:{}", endpoint.host, endpoint.port)
                        : fmt::format("dns:///{}:{}", endpoint.host, endpoint.port);
  return endpoint;
}

// The path as the gRPC stack reads it back from a "unix:" target, which it decodes as a URI
// path: everything but unreserved characters and slashes is percent-encoded.
std::string unix_target(std::string_view path) {
  std::string target(kUnixPrefix);
  for (const char c : path) {
    if (is_unreserved(c) || c == '/') {
      target += c;
    } else {
      target += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return target;
}

Endpoint unix_endpoint(std::string_view text) {
  const std::string_view path = text.starts_with(kUnixLongPrefix)
                                    ? text.substr(kUnixLongPrefix.size())
                                    : text.substr(kUnixPrefix.size());
  Endpoint endpoint;
  endpoint.kind = Endpoint::Kind::UnixSocket;
  endpoint.socket_path = std::string(path);
  endpoint.target = unix_target(path);
  endpoint.authority_override = std::string(kUnixAuthority);
  return endpoint;
}

bool is_loopback_ipv4(std::string_view host) {
  in_addr address{};
  const std::string copy(host);
  // inet_pton accepts only the four-part dotted decimal form, so "127.1" and the like are not
  // taken for loopback.
  if (inet_pton(AF_INET, copy.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool is_loopback_ipv6(std::string_view host) {
  in6_addr address{};
  const std::string copy(host);
  if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) return false;
  return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

bool is_localhost_name(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  return std::ranges::equal(host, kLocalhost, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

bool Endpoint::is_local() const {
  if (kind == Kind::UnixSocket) return true;
  return is_localhost_name(host) || is_loopback_ipv4(host) || is_loopback_ipv6(host);
}

std::expected<Endpoint, TransportError> parse_endpoint(std::string text) {
  if (!core::is_valid_utf8(text)) return std::unexpected(TransportError::invalid_uri());
  if (text.starts_with(kUnixPrefix)) return unix_endpoint(text);
  return parse_uri(text);
}

}  // namespace tavoro::peer
