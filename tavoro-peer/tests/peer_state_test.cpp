/*
 * Feeds subscription items to offline peers and checks what the peer then shows: its database
 * value, the recorded instants and the basis that waiters watch. A test that applies transaction
 * reports starts from a peer with an installed handshake, because a report is refused before one.
 * Items built by the fixture go through apply_subscribe_item, and the results are read back from
 * current_db, peer->state and the watched cells. The closing tests cover the idle timeout and
 * tempid decoding, which need no handshake.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "peer_fixture.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/peer/subscribe_item.hpp"
#include "tavoro/peer/subscription_handshake.hpp"
#include "tavoro/peer/tempids.hpp"
#include "tavoro/runtime/block_on.hpp"

namespace tavoro::peer {
namespace {

using core::Datom;
using core::DatomValue;
using core::EntityId;

// The handshake carries basis 0, so a report with t = 1 is the first that applies. The check is an
// EXPECT because a fatal gtest assertion can't be used in a function that returns a value.
std::shared_ptr<PeerShared> started_peer() {
  auto peer = offline_peer();
  EXPECT_TRUE(install_handshake(*peer, handshake_item(0)));
  return peer;
}

// The entity `e` and the transaction `t` are given separately, so that a case can build a datom
// recorded in transaction t that describes some other entity.
Datom instant_datom(std::uint64_t e, std::int64_t millis, bool added, std::uint64_t t) {
  return Datom{EntityId{e}, EntityId{kTxInstantAttribute}, DatomValue::instant(millis), tx_of(t),
               added};
}

// Only the transaction changes with `t`. The value is a long, so a report of this datom can be
// built from an empty interner.
Datom long_datom(std::uint64_t t) {
  return Datom{EntityId{(std::uint64_t{2} << 42) | 1}, EntityId{1000}, DatomValue::long_value(7),
               tx_of(t), true};
}

// A report of t defining `name` as the ident of entity `e`, through a keyword new to the peer.
v1::SubscribeItem ident_report(std::uint64_t t, std::uint64_t e, const std::string& name) {
  // The datom holds the keyword's id, not its text, so the name must be interned before the datom
  // is built. The report has to be built from this same interner for that id to lead back to the
  // name.
  core::KeywordInterner writer;
  const auto id = core::intern_keyword(writer, core::parse_keyword(name));
  const std::vector<Datom> datoms{
      Datom{EntityId{e}, EntityId{10}, DatomValue::keyword(id), tx_of(t), true}};
  return report_item(t, 1000 + t, datoms, writer);
}

// Covers the three positions of a report: before the handshake it is an error, above the basis it
// applies, and at the basis it succeeds without effect. A report sent again is therefore harmless.
TEST(ApplySubscribeItem, ReportsApplyOnlyAboveTheBasisAndPublishAfterward) {
  auto before = offline_peer();
  const core::KeywordInterner none;
  auto early = apply_subscribe_item(*before, report_item(1, 5, {long_datom(1)}, none));
  ASSERT_FALSE(early);
  EXPECT_EQ(error_text(early.error()), "report before handshake");

  auto peer = started_peer();
  ASSERT_TRUE(apply_subscribe_item(*peer, report_item(1, 5, {long_datom(1)}, none)));
  EXPECT_EQ(current_db(*peer).basis_t, 1u);
  EXPECT_EQ(peer->applied_basis.borrow(), 1u);
  // Taken after the first report, so that a repeated application would show as growth in the
  // recorded datoms.
  const auto recorded = current_db(*peer).recorded.size();
  // t equal to the basis: already applied, nothing changes (the instant stays).
  ASSERT_TRUE(apply_subscribe_item(*peer, report_item(1, 9, {long_datom(1)}, none)));
  EXPECT_EQ(current_db(*peer).recorded.size(), recorded);
  // The repeated report carries instant 9, so finding 5 shows that the whole report was dropped
  // and not just its datoms.
  EXPECT_EQ(peer->state.instants.at(1), 5u);
  ASSERT_TRUE(apply_subscribe_item(*peer, report_item(2, 6, {long_datom(2)}, none)));
  EXPECT_EQ(current_db(*peer).basis_t, 2u);
  EXPECT_EQ(peer->applied_basis.borrow(), 2u);
}

// The report's own instant, 777 here, is the fallback when no instant assertion on the transaction
// entity survives. Asserting 42 and retracting 42 leaves none, so 777 stands; retracting 41
// instead leaves 42 in place; asserting 42 and then 43 gives 43.
TEST(ApplySubscribeItem, InstantIsTheLastStandingAssertionOnTheTransaction) {
  struct Case {
    const char* name;
    std::vector<Datom> datoms;
    std::uint64_t instant;
  };
  // The transaction's own entity id. The "another entity" case uses the next id, which must not
  // count although its datom lies in the same transaction.
  const std::uint64_t tx = tx_of(1).value;
  const Case cases[] = {
      {"asserted", {instant_datom(tx, 42, true, 1)}, 42},
      {"asserted then retracted",
       {instant_datom(tx, 42, true, 1), instant_datom(tx, 42, false, 1)},
       777},
      {"other value retracted",
       {instant_datom(tx, 42, true, 1), instant_datom(tx, 41, false, 1)},
       42},
      {"two assertions", {instant_datom(tx, 42, true, 1), instant_datom(tx, 43, true, 1)}, 43},
      {"another entity", {instant_datom(tx + 1, 42, true, 1)}, 777},
      {"none", {long_datom(1)}, 777},
  };
  for (const auto& c : cases) {
    // A new peer for each case, since all reports have t = 1 and a peer already at basis 1 would
    // skip them.
    auto peer = started_peer();
    ASSERT_TRUE(apply_subscribe_item(*peer, report_item(1, 777, c.datoms, {}))) << c.name;
    EXPECT_EQ(peer->state.instants.at(1), c.instant) << c.name;
  }
}

TEST(ApplySubscribeItem, NewKeywordsRefreshTheValueAndKeepEarlierIdents) {
  auto peer = started_peer();
  ASSERT_TRUE(apply_subscribe_item(*peer, ident_report(1, 100, ":person/name")));
  ASSERT_TRUE(apply_subscribe_item(*peer, ident_report(2, 101, ":person/age")));
  const auto db = current_db(*peer);
  // The first name must still resolve after the second report has rebuilt the idents, so the
  // refresh adds to the earlier names instead of replacing them.
  EXPECT_EQ(db::lookup_ident(*db.idents, core::parse_keyword(":person/name")), EntityId{100});
  EXPECT_EQ(db::lookup_ident(*db.idents, core::parse_keyword(":person/age")), EntityId{101});
  EXPECT_TRUE(core::keyword_id(*db.interner, core::parse_keyword(":person/age")));

  // No new keyword: the value keeps the very same idents and interner.
  ASSERT_TRUE(apply_subscribe_item(*peer, report_item(3, 1, {long_datom(3)}, {})));
  const auto after = current_db(*peer);
  // These are pointers, so equality means the same objects are shared and not merely equal copies.
  EXPECT_EQ(after.interner, db.interner);
  EXPECT_EQ(after.idents, db.idents);
}

TEST(ApplySubscribeItem, UndecodableDatomsChangeNothing) {
  auto peer = started_peer();
  // Brings the peer to basis 1, the state that every failed item below must leave as it is.
  ASSERT_TRUE(apply_subscribe_item(*peer, report_item(1, 5, {long_datom(1)}, {})));
  const std::string bad_lists[] = {"\x05", std::string("\x01\x01\x01", 3),
                                   "\x80\x80\x80\x80\x80\x80\x80\x80\x10"};
  for (const auto& bytes : bad_lists) {
    // The item is otherwise good and its t lies just above the basis, so the refusal can come only
    // from the datom bytes set next.
    v1::SubscribeItem item = report_item(2, 6, {}, {});
    item.mutable_tx_report()->set_datoms(bytes);
    auto applied = apply_subscribe_item(*peer, item);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), PeerError::Kind::Wire);
    EXPECT_EQ(current_db(*peer).basis_t, 1u);
    EXPECT_EQ(peer->state.instants.size(), 1u);
    EXPECT_EQ(peer->applied_basis.borrow(), 1u);
  }
}

// The index basis follows the latest item and not the maximum: 10 and then 4 ends at 4. It also
// needs no handshake, and an item with no payload set is accepted.
TEST(ApplySubscribeItem, IndexBasisReplacesEvenWhenLower) {
  auto peer = offline_peer();
  ASSERT_TRUE(apply_subscribe_item(*peer, index_basis_item(10)));
  ASSERT_TRUE(apply_subscribe_item(*peer, index_basis_item(4)));
  EXPECT_EQ(peer->index_basis.borrow(), 4u);
  ASSERT_TRUE(apply_subscribe_item(*peer, v1::SubscribeItem{}));
}

// One thread applies 2000 reports while a coroutine watches the basis. The rule is that the
// database value is published before the basis, so whoever sees basis t can read a value with at
// least t.
TEST(ApplySubscribeItem, AWokenWaiterFindsAValueAtLeastAsNew) {
  constexpr std::uint64_t kLast = 2000;
  auto peer = started_peer();
  auto receiver = peer->applied_basis.subscribe();
  std::thread writer([&] {
    for (std::uint64_t t = 1; t <= kLast; ++t)
      ASSERT_TRUE(apply_subscribe_item(*peer, report_item(t, t, {long_datom(t)}, {})));
  });
  auto watch = [&]() -> asio::awaitable<bool> {
    bool ordered = true;
    for (;;) {
      // The basis must be read before the database. In the other order the writer could publish
      // between the two reads, and the check would fail although the peer kept its rule.
      const std::uint64_t seen = receiver.borrow();
      // Once false it stays false, so a single breach is remembered until the end.
      ordered = ordered && current_db(*peer).basis_t >= seen;
      if (seen == kLast) co_return ordered;
      auto change = receiver.changed();
      co_await std::move(change);
    }
  };
  EXPECT_TRUE(runtime::block_on(watch(), std::chrono::seconds(60)));
  writer.join();
}

TEST(IdleTimeout, ThreeHeartbeatsSaturating) {
  struct Case {
    std::uint64_t heartbeat_ms;
    std::optional<Duration> limit;
  };
  // Three missed heartbeats make the limit: 10'000 ms gives 30 s, and an interval of 0 gives no
  // limit. Three times 2^63 doesn't fit in 64 bits, so the product stops at 2^64 - 1 =
  // 18446744073709551615 ms, which is 18446744073709551 s and 615'000'000 ns.
  const Case cases[] = {
      {0, std::nullopt},
      {10'000, Duration{30, 0}},
      {std::uint64_t{1} << 63, Duration{18'446'744'073'709'551, 615'000'000}},
  };
  auto peer = offline_peer();
  for (const auto& c : cases) {
    peer->heartbeat_interval_ms = c.heartbeat_ms;
    EXPECT_EQ(idle_timeout(*peer), c.limit) << c.heartbeat_ms;
  }
  // An idle timeout set in the configuration is returned as it is, without the factor of three.
  PeerConfig configured;
  configured.idle_timeout = Duration{2, 5};
  EXPECT_EQ(idle_timeout(*offline_peer(configured)), (Duration{2, 5}));
}

TEST(DecodeTempids, MapsOfStringsToEntityIds) {
  using core::EdnValue;
  struct Case {
    EdnValue value;
    std::string outcome;  // "ok:<entries>" or the error text
  };
  // Zero is accepted as an entity id and -1 is not. Entries given as b, a are expected as
  // "a=0,b=7,", so the decoded container must iterate in key order.
  const Case cases[] = {
      {EdnValue::map({}), "ok:"},
      {EdnValue::map({{EdnValue::str("b"), EdnValue::long_value(7)},
                      {EdnValue::str("a"), EdnValue::long_value(0)}}),
       "ok:a=0,b=7,"},
      {EdnValue::map({{EdnValue::str("a"), EdnValue::long_value(-1)}}), "bad entity id"},
      {EdnValue::map({{EdnValue::keyword(core::parse_keyword(":a")), EdnValue::long_value(1)}}),
       "bad tempid entry"},
      {EdnValue::map({{EdnValue::str("a"), EdnValue::str("1")}}), "bad tempid entry"},
      {EdnValue::vector({}), "tempids must be a map"},
  };
  for (const auto& c : cases) {
    const auto bytes = core::encode_wire(c.value);
    auto decoded = decode_tempids(bytes);
    std::string outcome = decoded ? "ok:" : error_text(decoded.error());
    if (decoded)
      for (const auto& [tempid, id] : *decoded)
        outcome += tempid + "=" + std::to_string(id) + ",";
    EXPECT_EQ(outcome, c.outcome);
  }
  // Bytes that don't decode at all must be reported as a Wire error, apart from the values above
  // that decode but have the wrong shape.
  const std::uint8_t garbage[] = {0xff, 0x00};
  auto wire = decode_tempids(garbage);
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().kind(), PeerError::Kind::Wire);
}

}  // namespace
}  // namespace tavoro::peer
