/*
 * Fixes the exact texts of the peer's errors, the defaults of a single-endpoint configuration, and
 * the rule that picks which errors justify another attempt. The display tests are tables that
 * build an error value and compare its whole message, so a change of wording, quoting or prefix
 * shows up here. The failover test matters for wording as well, because that rule reads status
 * messages and not just codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavoro/peer/failover.hpp"
#include "tavoro/peer/peer_config.hpp"
#include "tavoro/peer/peer_error.hpp"

namespace tavoro::peer {
namespace {

TEST(PeerConfig, SingleEndpointDefaults) {
  const PeerConfig config = single_endpoint_config("http://127.0.0.1:4334", "");
  EXPECT_EQ(config.endpoints, std::vector<std::string>{"http://127.0.0.1:4334"});
  EXPECT_EQ(config.database, "");
  EXPECT_FALSE(config.token);
  EXPECT_FALSE(config.tls);
  EXPECT_EQ(config.reconnect_delay, (Duration{.seconds = 0, .nanos = 100'000'000}));
  EXPECT_EQ(config.max_reconnect_delay, (Duration{.seconds = 5, .nanos = 0}));
  EXPECT_EQ(config.failover_window, (Duration{.seconds = 30, .nanos = 0}));
  EXPECT_FALSE(config.idle_timeout);
  EXPECT_FALSE(config.segment_source);
  EXPECT_FALSE(config.class_key_source);
  EXPECT_FALSE(config.segment_cache);
  EXPECT_EQ(config.reconnect_delay.to_chrono(), std::chrono::milliseconds(100));
  // The largest second count cannot be held in nanoseconds, so the conversion clamps to the
  // maximum instead of wrapping round to a short or negative wait.
  EXPECT_EQ((Duration{.seconds = ~0ULL, .nanos = 0}).to_chrono(), std::chrono::nanoseconds::max());
}

TEST(GrpcStatus, DisplayText) {
  struct Case {
    GrpcStatus status;
    std::string text;
  };
  // An empty message drops the message part entirely, and a code outside the known range, such as
  // 99, falls back to the unknown error text. In the escape case the explicit length of 10 is
  // needed because the literal holds a NUL: without it the string would stop after the newline, at
  // 7 characters. In the last case the valid two-byte character is printed as it is, while the
  // lone byte 0xff becomes U+FFFD.
  const Case cases[] = {
      {{5, "no such db"}, "code: 'Some requested entity was not found', message: \"no such db\""},
      {{0, ""}, "code: 'The operation completed successfully'"},
      {{16, ""}, "code: 'The request does not have valid authentication credentials'"},
      {{99, ""}, "code: 'Unknown error'"},
      {{13, std::string("a\\\"b\t\r\n\0\x01\x7f", 10)},
       "code: 'Internal error', message: \"a\\\\\\\"b\\t\\r\\n\\u{0}\\u{1}\\u{7f}\""},
      {{14, "caf\xc3\xa9 \xff"},
       "code: 'The service is currently unavailable', message: "
       "\"caf\xc3\xa9 \xef\xbf\xbd\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(display_status(c.status), c.text) << c.text;
  for (std::uint32_t code = 0; code <= 16; ++code)
    EXPECT_FALSE(status_code_description(code).empty());
  EXPECT_EQ(status_code_description(9),
            "The system is not in a state required for the operation's execution");
}

TEST(PeerError, DisplayText) {
  // The expected text is taken from the store error itself, so the test checks that the wrapper
  // adds nothing and does not depend on the store's wording.
  const auto store_error = store::StoreError{store::StoreError::BackendNotAvailable{"s3"}};
  struct Case {
    PeerError error;
    std::string text;
  };
  const Case cases[] = {
      {{TransportError::transport()}, "transport error"},
      {{TransportError::invalid_uri()}, "invalid URI"},
      {{TransportError{TransportError::Kind::InvalidUserAgent}},
       "user agent is not a valid header value"},
      {{TransportError::tls_on_unix_socket()}, "cannot apply TLS config for unix domain socket"},
      {PeerError::status(13, "token is not valid metadata"),
       "code: 'Internal error', message: \"token is not valid metadata\""},
      {{core::WireError::truncated()}, "truncated wire payload"},
      {{SnapshotError{store_error}}, store_error.message()},
      {PeerError::protocol("bad endpoint: invalid URI"),
       "protocol error: bad endpoint: invalid URI"},
      {PeerError::closed(), "connection closed"},
      {{TxFormError{TxFormError::Kind::BadValue, "x"}}, "bad value x"},
      {{PeerError::NoClassKey{70}},
       "cannot seal for protection class 70: this peer holds no key for it"},
      {{db::protect::ProtectionError::not_protected(core::EntityId{10})},
       "attribute 10 is not protected"},
  };
  // Both ways of getting the text must agree for each kind of error. Of the kinds listed, a
  // protocol error gains a prefix, while a wrapped snapshot, wire or transaction form error shows
  // its own text unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(display_peer_error(c.error), c.text);
  }
}

TEST(SnapshotError, DisplayText) {
  const auto store_error = store::StoreError{store::StoreError::StorageKeyEpochUnavailable{3}};
  struct Case {
    SnapshotError error;
    std::string text;
  };
  // The two numbers of FormatTooNew are the format found and then the newest supported one;
  // swapping them would still compile but would give a misleading message.
  const Case cases[] = {
      {{store_error}, store_error.message()},  // no prefix of its own
      {{core::WireError::trailing_bytes()}, "trailing bytes after wire payload"},
      {{SnapshotError::MalformedRoot{"db1"}}, "malformed published root for database db1"},
      {{SnapshotError::FormatTooNew{7, 5}}, "storage format 7 is newer than supported format 5"},
      {{SnapshotError::NoMetadataRoot{"db1"}},
       "published snapshot for database db1 has no metadata root"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(SnapshotError{core::SortableError{}}.message(), core::SortableError{}.message());
}

TEST(TxFormError, DisplayText) {
  using K = TxFormError::Kind;
  EXPECT_EQ((TxFormError{K::BadForm, "m"}).message(), "bad transaction form: m");
  EXPECT_EQ((TxFormError{K::UnknownOp, ":x"}).message(), "unknown transaction op :x");
  EXPECT_EQ((TxFormError{K::UnknownAttribute, "EntityId(9)"}).message(),
            "unknown attribute EntityId(9)");
  EXPECT_EQ((TxFormError{K::BadEntityPosition, "-1"}).message(), "bad entity position: -1");
}

// Transport errors qualify whatever their kind, even an invalid URI. A status needs the right code
// together with a matching word: code 9 with "standby" or "deposed", code 14 with "connect". The
// match is a case-sensitive substring, so "connection refused" counts under code 14 while
// "Connect" does not, and "connect" under code 9 does not either. Protocol and closed errors never
// qualify here, even when their text contains the same words.
TEST(Failover, WhichErrorsAreWorthAnotherAttempt) {
  struct Case {
    PeerError error;
    bool failover;
  };
  const Case cases[] = {
      {{TransportError::transport()}, true},
      {{TransportError::invalid_uri()}, true},
      {PeerError::status(9, "node is standby"), true},
      {PeerError::status(9, "node is Standby"), false},
      {PeerError::status(9, "leader was deposed"), true},
      {PeerError::status(9, "connect"), false},
      {PeerError::status(14, "connection refused"), true},
      {PeerError::status(14, "failed to connect to all addresses; last error: x"), true},
      {PeerError::status(14, "deposed"), false},
      {PeerError::status(14, "Connect"), false},
      {PeerError::status(13, "standby connect"), false},
      {PeerError::protocol("standby connect"), false},
      {PeerError::closed(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_failover_error(c.error), c.failover) << c.error.message();
}

}  // namespace
}  // namespace tavoro::peer
