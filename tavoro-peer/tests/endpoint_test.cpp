#include <gtest/gtest.h>

#include <string>

#include "tavoro/peer/endpoint.hpp"

namespace tavoro::peer {
namespace {

TEST(Endpoint, UnixSocketForms) {
  struct Case {
    std::string text;
    std::string path;
  };
  const Case cases[] = {
      {"unix:///run/tx.sock", "/run/tx.sock"},
      {"unix:/run/tx.sock", "/run/tx.sock"},
      {"unix://run/tx.sock", "run/tx.sock"},
      {"unix:", ""},  // accepted here; fails when the channel connects
      {"unix://", ""},
      {"unix:/tmp/a b%c?d", "/tmp/a b%c?d"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.text);
    ASSERT_TRUE(endpoint) << c.text;
    EXPECT_EQ(endpoint->kind, Endpoint::Kind::UnixSocket);
    EXPECT_EQ(endpoint->socket_path, c.path) << c.text;
    EXPECT_EQ(endpoint->authority_override, "localhost");
    EXPECT_TRUE(endpoint->is_local());
  }
  // What the gRPC stack decodes back to the same path.
  EXPECT_EQ(parse_endpoint("unix:/tmp/a b%c?d")->target, "unix:/tmp/a%20b%25c%3Fd");
}

TEST(Endpoint, Uris) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    std::string target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4334", "127.0.0.1", 4334, "dns:///127.0.0.1:4334"},
      {"https://tx.example", "tx.example", 443, "dns:///tx.example:443"},
      {"http://tx.example", "tx.example", 80, "dns:///tx.example:80"},
      {"http://[::1]:50051", "::1", 50051, "dns:///[::1]:50051"},
      {"https://[2001:db8::7]/", "2001:db8::7", 443, "dns:///[2001:db8::7]:443"},
      {"grpc+tls://Host-1.example:65535/path?x=1", "Host-1.example", 65535,
       "dns:///Host-1.example:65535"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.text);
    ASSERT_TRUE(endpoint) << c.text;
    EXPECT_EQ(endpoint->kind, Endpoint::Kind::Tcp);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->target, c.target);
    EXPECT_EQ(endpoint->authority_override, "");
  }
}

TEST(Endpoint, InvalidUris) {
  const std::string cases[] = {
      "",
      "127.0.0.1:4334",          // no scheme: "127.0.0.1" is no scheme name
      "localhost:4334",          // scheme "localhost" with no host
      "tx.example",              // no scheme at all
      "http://tx example:4334",  // a space in the host
      "http://",                 // empty host
      "http://:4334",            // empty host with a port
      "http://[::1",             // unclosed IPv6 literal
      "http://[::g]:1",          // not an IPv6 address
      "http://[::1]x",           // junk after the literal
      "http://h:99999",          // port out of range
      "http://h:12ab",           // port not a number
      "http://user@h:1",         // user information
      "http://h:1/a b",          // a space in the path
      "http://h\xc3\xa9:1",      // a non-ASCII host
      "1http://h:1",             // a scheme must start with a letter
      "http:h:1",                // no authority
      std::string("http://h\0:1", 11),
      std::string("http://[::1\0]:1", 15),  // a NUL inside an IPv6 literal
      std::string("http://[::1\0\0\0\0]", 16),
      "unix\xff:/x",     // not UTF-8
      "unix:/tmp/\xc3",  // not UTF-8, even as a socket path
  };
  for (const auto& text : cases) {
    auto endpoint = parse_endpoint(text);
    ASSERT_FALSE(endpoint) << text;
    EXPECT_EQ(endpoint.error().message(), "invalid URI");
  }
}

TEST(Endpoint, LocalHosts) {
  struct Case {
    std::string text;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:1", true},
      {"http://LocalHost:1", true},
      {"http://127.0.0.1:1", true},
      {"http://127.255.3.4:1", true},
      {"http://[::1]:1", true},
      {"http://[0:0:0:0:0:0:0:1]:1", true},
      {"http://128.0.0.1:1", false},
      {"http://127.1:1", false},
      {"http://localhost.evil:1", false},
      {"http://[::2]:1", false},
      {"http://10.0.0.1:1", false},
      {"http://tx.example:1", false},
      {"http://[::ffff:10.0.0.1]:1", false},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_endpoint(c.text);
    ASSERT_TRUE(endpoint) << c.text;
    EXPECT_EQ(endpoint->is_local(), c.local) << c.text;
  }
}

}  // namespace
}  // namespace tavoro::peer
