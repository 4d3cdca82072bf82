/*
 * Starts peers against scripted transactors and checks when a start succeeds, which error it
 * reports otherwise, and what has been contacted by then. A start may first load a published
 * snapshot, then subscribes with the basis it holds, reads the handshake, and applies reports
 * until it reaches the handshake's basis. The scripts play the transactor's side of that exchange,
 * and the recorded requests show what the peer sent. Waits go to a recording sleeper, so retries
 * cost almost no time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "peer_fixture.hpp"
#include "snapshot_fixture.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/peer/peer_start.hpp"
#include "tavoro/peer/store_segment_source.hpp"
#include "test_transactor.hpp"

namespace tavoro::peer {
namespace {

using testing::finish;
using testing::hold;
using testing::send_handshake;
using testing::send_tx_report;
using testing::TestTransactor;

// Each report asserts the same entity, attribute and value; only the transaction and its instant
// vary with t, so t = 3 gives instant 1003.
testing::ScriptStep report(std::uint64_t t) {
  const std::vector<core::Datom> datoms{
      core::Datom{core::EntityId{(std::uint64_t{2} << 42) | 1}, core::EntityId{1000},
                  core::DatomValue::long_value(1), tx_of(t), true}};
  return send_tx_report(t, 1000 + t, datoms, {});
}

// The announced basis and the number of reports are independent, which lets a test promise more
// than it delivers: backfilled(5, 3) announces basis 5 but sends only reports 1, 2 and 3.
testing::Script backfilled(std::uint64_t basis, std::uint64_t reports) {
  testing::Script script{send_handshake(basis, 0, {}, 0)};
  for (std::uint64_t t = 1; t <= reports; ++t)
    script.push_back(report(t));
  // Keeps the stream from ending after the last report. A test that wants the stream to end there
  // removes this step.
  script.push_back(hold());
  return script;
}

std::expected<SharedRunningPeer, PeerError> start(PeerConfig config) {
  return run(start_peer(std::move(config), std::make_shared<RecordingSleeper>()));
}

TEST(StartPeer, EndpointLoopFailures) {
  TestTransactor ended;
  ended.subscribe({{}});
  TestTransactor untried;
  untried.subscribe({backfilled(0, 0)});
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::string text;
  };
  // When several endpoints fail in turn, the error of the last one is reported, hence the invalid
  // URI after a refused port. A stream that ends before its handshake is different: it stops the
  // loop at once.
  const Case cases[] = {
      {"no endpoints", {}, "no endpoints configured"},
      {"all refused",
       {http_endpoint(refused_port()), http_endpoint(refused_port())},
       "transport error"},
      {"last unparsable",
       {http_endpoint(refused_port()), "http://tx example:1"},
       "bad endpoint: invalid URI"},
      {"ended before handshake",
       {endpoint_of(ended), endpoint_of(untried)},
       "subscription ended before handshake"},
  };
  for (const auto& c : cases) {
    auto started = start(config_for(c.endpoints));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(error_text(started.error()), c.text) << c.name;
  }
  // The second endpoint of the last case would have answered, so an empty call list proves that
  // the loop did not move on to it.
  EXPECT_TRUE(untried.server().calls().empty());
}

TEST(StartPeer, RunsOnTheFirstEndpointThatAnswers) {
  TestTransactor transactor;
  transactor.subscribe({backfilled(0, 0)});
  auto started = start(config_for({http_endpoint(refused_port()), endpoint_of(transactor)}));
  ASSERT_TRUE(started) << started.error().message();
  // The value is an index into the configured endpoints; the refused port holds index 0.
  EXPECT_EQ((*started)->shared()->active_endpoint.load(), 1u);
  EXPECT_EQ(current_db(*(*started)->shared()).basis_t, 0u);
  // Field 2 carries 3, and a basis of 0 is left off the wire.
  const auto calls = transactor.server().calls();
  ASSERT_EQ(calls.size(), 1u);
  // The literal is split after \x02 because d and b are hexadecimal digits and would otherwise be
  // read as part of the escape. The bytes are field 1 with length 2 and "db", then field 2 as a
  // varint.
  EXPECT_EQ(calls[0].request, std::string("\x0a\x02"
                                          "db\x10\x03"));
}

TEST(StartPeer, BackfillsToTheHandshakeBasis) {
  TestTransactor transactor;
  transactor.subscribe({backfilled(5, 5)});
  auto started = start(config_for({endpoint_of(transactor)}));
  ASSERT_TRUE(started) << started.error().message();
  // Read straight after the start returns, so all five reports must have been applied before the
  // peer is handed out.
  EXPECT_EQ((*started)->shared()->applied_basis.borrow(), 5u);
  EXPECT_EQ(current_db(*(*started)->shared()).basis_t, 5u);

  TestTransactor short_stream;
  testing::Script script = backfilled(5, 3);
  script.pop_back();  // ends after report 3
  short_stream.subscribe({script});
  auto failed = start(config_for({endpoint_of(short_stream)}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "subscription ended during backfill");
}

TEST(StartPeer, SnapshotBasisBoundsTheHandshake) {
  TestTransactor transactor;
  transactor.subscribe({backfilled(90, 0)});
  db::Db snapshot = db::empty_db({});
  snapshot.basis_t = 100;
  // The snapshot is passed in directly, so no storage takes part. At basis 100 it is ahead of a
  // transactor at 90, and the start fails rather than run on a value the transactor has not
  // reached.
  auto failed = run(start_peer_from(config_for({endpoint_of(transactor)}), snapshot,
                                    std::make_shared<RecordingSleeper>()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()),
            "published snapshot basis 100 is newer than transactor basis 90");
  const auto requests = transactor.subscribe_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The snapshot's basis goes out with the request, before the handshake can reveal that the
  // transactor is behind.
  EXPECT_EQ(requests[0].basis_t(), 100u);
}

// A configuration for `transactor` reading the snapshot of `scratch`.
PeerConfig snapshot_config(const ScratchStore& scratch, const TestTransactor& transactor) {
  return with_segment_source(config_for({endpoint_of(transactor)}),
                             store_segment_source(scratch.store()));
}

TEST(StartPeer, StartsFromThePublishedSnapshot) {
  ScratchStore scratch;
  testing::write_snapshot(*scratch.store(), renamed_person_spec(false, 100));
  // The transactor has nothing newer: a stream that ended after the handshake would fail a
  // backfill that read anything.
  TestTransactor transactor;
  // The first stream ends right after its handshake; the second script can serve a further
  // subscription. For that reason only the first request is checked below, not how many there
  // were.
  transactor.subscribe({{send_handshake(100, 0, {}, 0)}, backfilled(100, 0)});
  auto started = start(snapshot_config(scratch, transactor));
  ASSERT_TRUE(started) << started.error().message();
  const std::shared_ptr<PeerShared>& peer = (*started)->shared();
  EXPECT_EQ(peer->applied_basis.borrow(), 100u);
  const db::Db value = current_db(*peer);
  EXPECT_EQ(value.basis_t, 100u);
  // No report carries this name, so it can only have come from the snapshot.
  EXPECT_EQ(db::entity_attribute_values(value, kAlice, kName),
            std::vector{core::DatomValue::str("Alicia")});
  const auto requests = transactor.subscribe_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].basis_t(), 100u);
}

// The first case does reach the transactor, since basis 90 is known only from its handshake. The
// other two fail earlier: an unsupported format stops the start before any call, and an empty
// endpoint list stops it before the snapshot root is read.
TEST(StartPeer, SnapshotFailuresEndTheStartBeforeAnyTransactor) {
  TestTransactor behind;
  behind.subscribe({backfilled(90, 0)});
  ScratchStore at_100;
  testing::write_snapshot(*at_100.store(), renamed_person_spec(false, 100));
  auto refused = start(snapshot_config(at_100, behind));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()),
            "published snapshot basis 100 is newer than transactor basis 90");

  TestTransactor untouched;
  untouched.subscribe({backfilled(0, 0)});
  ScratchStore too_new;
  testing::SnapshotSpec spec = renamed_person_spec();
  // One above the supported format 5, the smallest step that must be refused.
  spec.version = 6;
  testing::write_snapshot(*too_new.store(), spec);
  auto failed = start(snapshot_config(too_new, untouched));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), PeerError::Kind::Snapshot);
  EXPECT_EQ(failed.error().message(), "storage format 6 is newer than supported format 5");
  EXPECT_TRUE(untouched.server().calls().empty());

  // No endpoints: refused before storage is read.
  auto source = std::make_shared<CountingSource>();
  auto nowhere = start(with_segment_source(config_for({}), source));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(error_text(nowhere.error()), "no endpoints configured");
  EXPECT_EQ(source->root_calls.load(), 0);
}

}  // namespace
}  // namespace tavoro::peer
