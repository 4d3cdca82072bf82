/*
 * Pins down what a bearer token turns into as a header value and which connections may carry it.
 * The first test covers the "Bearer " prefix, added without trimming or escaping, and the refusal
 * of unsendable bytes. The second feeds parsed endpoints and a TLS flag to the travel rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavoro/peer/bearer_token.hpp"

namespace tavoro::peer {
namespace {

TEST(BearerToken, HeaderValueOrRefusal) {
  using Header = std::optional<std::string>;
  EXPECT_EQ(attach_bearer_token(std::nullopt).value(), Header{});
  EXPECT_EQ(attach_bearer_token("abc.DEF-123_~").value(), Header{"Bearer abc.DEF-123_~"});
  EXPECT_EQ(attach_bearer_token("").value(), Header{"Bearer "});
  EXPECT_EQ(attach_bearer_token(" !~").value(), Header{"Bearer  !~"});

  // Every byte gRPC cannot carry in a header value, tab and bytes above 126 included.
  for (int byte = 0; byte < 256; ++byte) {
    if (byte >= 32 && byte <= 126) continue;
    // The bad byte sits mid-token, so checking only the ends would miss it; the count constructor
    // keeps byte 0 too.
    const std::string token = "se" + std::string(1, static_cast<char>(byte)) + "cret";
    const auto result = attach_bearer_token(token);
    ASSERT_FALSE(result) << byte;
    EXPECT_EQ(result.error(), (GrpcStatus{13, "token is not valid metadata"}));
  }
  EXPECT_FALSE(attach_bearer_token("caf\xc3\xa9"));
}

TEST(BearerToken, TravelsOnlyOverTlsOrToThisMachine) {
  struct Case {
    std::string endpoint;
    bool tls;
    bool allowed;
  };
  // The TLS flag decides, not the scheme: an http endpoint passes with tls set.
  const Case cases[] = {
      {"http://tx.example:1", false, false}, {"http://tx.example:1", true, true},
      {"http://10.1.2.3:1", false, false},   {"http://127.0.0.1:1", false, true},
      {"http://localhost:1", false, true},   {"http://[::1]:1", false, true},
      {"unix:/run/tx.sock", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_may_travel(*parse_endpoint(c.endpoint), c.tls), c.allowed) << c.endpoint;
}

}  // namespace
}  // namespace tavoro::peer
