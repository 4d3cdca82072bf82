/*
 * Pins the numbering of the ClientError kinds and the exact text displayed for errors. Each test
 * walks a table of errors built through the public factories, so a changed enumerator or message
 * fails on its own row.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavoro/client/client_error.hpp"

namespace tavoro::client {
namespace {

TEST(ClientError, KindsFollowVariantOrder) {
  struct Case {
    ClientError error;
    ClientError::Kind kind;
  };
  // The rows must stay in enumerator order, because the loop compares each row's position with the
  // numeric value of its kind: Decode is the sixth row and must equal 5.
  const Case cases[] = {
      {ClientError::peer(peer::PeerError::closed()), ClientError::Kind::Peer},
      {ClientError::query(query::QueryEngineError::fuel_exhausted()), ClientError::Kind::Query},
      {ClientError::status(13, "x"), ClientError::Kind::Status},
      {ClientError::transport(peer::TransportError::transport()), ClientError::Kind::Transport},
      {ClientError::wire(core::WireError::truncated()), ClientError::Kind::Wire},
      {ClientError::decode("d"), ClientError::Kind::Decode},
      {ClientError::protocol("p"), ClientError::Kind::Protocol},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
    // This catches two swapped enumerators, which the comparison by name above would let through.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
  }
}

TEST(ClientError, DisplayText) {
  struct Case {
    ClientError error;
    std::string text;
  };
  // A transport or wire error inside a peer error shows the same text as it does alone, hence
  // "invalid URI" twice. A status code is shown as its description, so 14 becomes "The service is
  // currently unavailable". The arity row takes its expected text from the query error itself, so
  // it checks only that the text is passed on unchanged.
  const Case cases[] = {
      // A wrapped peer error keeps its own text, but a protocol failure shows bare.
      {ClientError::peer(peer::PeerError::protocol("bad endpoint: invalid URI")),
       "bad endpoint: invalid URI"},
      {ClientError::peer(peer::PeerError::closed()), "connection closed"},
      {ClientError::peer(peer::PeerError::status(14, "down")),
       "code: 'The service is currently unavailable', message: \"down\""},
      {ClientError::peer(peer::PeerError{peer::TransportError::invalid_uri()}), "invalid URI"},
      {ClientError::peer(peer::PeerError{core::WireError::truncated()}), "truncated wire payload"},
      {ClientError::peer(peer::PeerError{peer::PeerError::NoClassKey{70}}),
       "cannot seal for protection class 70: this peer holds no key for it"},
      {ClientError::query(query::QueryEngineError::fuel_exhausted()), "query fuel exhausted"},
      {ClientError::query(query::QueryEngineError::arity("query needs more arguments")),
       query::QueryEngineError::arity("query needs more arguments").message()},
      // The message is quoted and escaped; an empty one is left out.
      {ClientError::status(2, "Service was not ready: x"),
       "code: 'Unknown error', message: \"Service was not ready: x\""},
      {ClientError::status(13, "Missing response message."),
       "code: 'Internal error', message: \"Missing response message.\""},
      {ClientError::status(5, "a\"b\n"),
       "code: 'Some requested entity was not found', message: \"a\\\"b\\n\""},
      {ClientError::status(11, ""), "code: 'Operation was attempted past the valid range'"},
      {ClientError::transport(peer::TransportError::transport()), "transport error"},
      {ClientError::transport(peer::TransportError::invalid_uri()), "invalid URI"},
      {ClientError::wire(core::WireError::trailing_bytes()), "trailing bytes after wire payload"},
      {ClientError::decode("bad result chunk :a"), "bad result chunk :a"},
      {ClientError::protocol("tempids must be a map"), "tempids must be a map"},
      {ClientError::protocol(""), ""},
  };
  // The expected text is added to the failure message because nothing else in the loop tells which
  // row failed.
  for (const auto& c : cases)
    EXPECT_EQ(display_client_error(c.error), c.text) << c.text;
}

}  // namespace
}  // namespace tavoro::client
