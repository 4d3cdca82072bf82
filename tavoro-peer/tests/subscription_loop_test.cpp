/*
 * Runs a started peer against scripted transactors and checks how its subscription loop waits,
 * reconnects, changes endpoint and stops. The first accepted script serves start_peer itself; once
 * that stream ends, the loop waits through the injected sleeper before each new attempt, taking
 * the next script and repeating the last one when none are left. RecordingSleeper notes the waits
 * without sleeping them out, so the tests read the backoff from its list. Releasing the peer is
 * what ends the loop.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.hpp"
#include "peer_fixture.hpp"
#include "tavoro/peer/peer_start.hpp"
#include "tavoro/peer/subscription_loop.hpp"
#include "test_transactor.hpp"

namespace tavoro::peer {
namespace {

using testing::finish;
using testing::hold;
using testing::Script;
using testing::send_bytes;
using testing::send_handshake;
using testing::send_heartbeat;
using testing::TestTransactor;

const grpc::StatusCode kUnavailable = grpc::StatusCode::UNAVAILABLE;

testing::ScriptStep handshake(std::uint64_t basis, std::uint64_t heartbeat_ms = 0) {
  return send_handshake(basis, 0, {}, heartbeat_ms);
}

testing::ScriptStep report(std::uint64_t t, std::string datoms = {}) {
  v1::SubscribeItem item;
  item.mutable_tx_report()->set_t(t);
  const std::vector<core::Datom> none;
  // Without `datoms` the report carries a well-formed empty section and applies; other bytes are
  // sent as given, which lets a test make the apply fail.
  item.mutable_tx_report()->set_datoms(
      datoms.empty() ? text_of(testing::write_wire_datoms(none, {})) : datoms);
  return testing::send_message(item);
}

// Polls `condition` until it holds; false when it never does.
template <class Condition>
bool eventually(Condition condition) {
  // With a sleep of 1 ms after each of 30,000 tries, this gives up after no less than 30 seconds.
  for (int i = 0; i < 30'000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The test keeps its own share of the sleeper, so the recorded waits can still be read after the
// peer is released.
struct Running {
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  SharedRunningPeer peer;
};

Running start(PeerConfig config) {
  Running running;
  auto started = run(start_peer(std::move(config), running.sleeper));
  EXPECT_TRUE(started) << started.error().message();
  // On a failed start `peer` stays null, and the expectation above has already marked the test as
  // failed.
  if (started) running.peer = std::move(*started);
  return running;
}

// The first `count` waits of the loop, in milliseconds (the peer is released after them).
std::vector<std::uint64_t> first_waits(Running& running, std::size_t count) {
  EXPECT_TRUE(running.sleeper->wait_for_count(count));
  running.peer.reset();
  auto waits = running.sleeper->waits();
  // The loop runs on until the release takes effect and may have recorded further waits, so the
  // list is cut to `count`.
  waits.resize(count);
  return waits;
}

TEST(SubscriptionLoop, WaitsDoubleUntilAnItemResetsThem) {
  using Waits = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    Waits waits;
  };
  const Script failing{finish(kUnavailable)};
  const Script lost{handshake(0)};
  // The first wait follows the end of the start's stream. Failures double it from 100 ms, and the
  // 6400 that would follow 3200 is capped at 5000. A handshake alone does not reset it: {lost,
  // lost, failing} gives 100, 200, 400. An item after the handshake does, even one that fails to
  // apply: 100, then 100 again, then 200.
  const Case cases[] = {
      {"every attempt fails", {lost, failing}, {100, 200, 400, 800, 1600, 3200, 5000, 5000}},
      {"ends right after a reconnect", {lost, lost, failing}, {100, 200, 400}},
      {"a heartbeat resets", {lost, {handshake(0), send_heartbeat(0)}, failing}, {100, 100, 200}},
      {"an empty item resets", {lost, {handshake(0), send_bytes("")}, failing}, {100, 100, 200}},
      {"an apply failure resets",
       {lost, {handshake(0), report(1, "\x05")}, failing},
       {100, 100, 200}},
  };
  for (const auto& c : cases) {
    TestTransactor transactor;
    transactor.subscribe(c.scripts);
    Running running = start(config_for({endpoint_of(transactor)}));
    EXPECT_EQ(first_waits(running, c.waits.size()), c.waits) << c.name;
  }
}

TEST(SubscriptionLoop, ReconnectDelayAboveTheMaximumIsUsedOnce) {
  TestTransactor transactor;
  transactor.subscribe({{handshake(0)}, {finish(kUnavailable)}});
  auto config = config_for({endpoint_of(transactor)});
  // The configured seven seconds exceed the 5000 ms cap. The first wait uses them as they are, and
  // the cap applies from the next wait on.
  config.reconnect_delay = Duration{7, 0};
  Running running = start(std::move(config));
  EXPECT_EQ(first_waits(running, 3), (std::vector<std::uint64_t>{7000, 5000, 5000}));
}

TEST(SubscriptionLoop, FailedAttemptsMoveRoundRobinFromTheActiveEndpoint) {
  // The handlers below hold references to the mutex and the list, so both are declared before the
  // transactors and outlive them.
  std::mutex mutex;
  std::vector<int> order;
  TestTransactor transactors[3];
  for (int i = 0; i < 3; ++i) {
    // A counter for each endpoint, captured by value so that the handler keeps it alive after this
    // iteration.
    auto calls = std::make_shared<int>(0);
    transactors[i].server().respond(testing::kSubscribeMethod, [&, i, calls](const auto&) {
      std::lock_guard lock(mutex);
      order.push_back(i);
      // Endpoint 2 alone takes the start's subscription; every later call fails.
      if (i == 2 && (*calls)++ == 0) return Script{handshake(0)};
      return Script{finish(kUnavailable)};
    });
  }
  Running running = start(config_for(
      {endpoint_of(transactors[0]), endpoint_of(transactors[1]), endpoint_of(transactors[2])}));
  ASSERT_EQ(running.peer->shared()->active_endpoint.load(), 2u);
  // The fifth wait is recorded once the fourth attempt has failed. With the three calls of the
  // start, at least seven entries are then in `order`.
  first_waits(running, 5);
  std::lock_guard lock(mutex);
  // Later attempts may have added entries before the release, so the list is cut to the seven that
  // are certain.
  order.resize(7);
  // The start: 0, 1, 2; then the attempts after each wait.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 2, 0, 1, 2}));
}

TEST(SubscriptionLoop, HandshakeBasisDecidesTheAttempt) {
  TestTransactor first;
  // The start applies reports 1 and 2, reaching basis 2. The reconnect's handshake at 2 is
  // accepted but its stream ends, and the next one, at 1, is behind the peer and fails. These ends
  // cost waits of 100, 200 and 400 before the second endpoint is tried.
  first.subscribe({{handshake(2), report(1), report(2)}, {handshake(2)}, {handshake(1), hold()}});
  TestTransactor second;
  second.subscribe({{handshake(2), hold()}});
  Running running = start(config_for({endpoint_of(first), endpoint_of(second)}));
  ASSERT_TRUE(second.server().wait_for([](const auto& calls) { return !calls.empty(); }));
  const auto shared = running.peer->shared();
  // The call reaching the second server comes before the peer has handled its handshake, so the
  // switch of endpoint has to be polled for.
  ASSERT_TRUE(eventually([&] { return shared->active_endpoint.load() == 1; }));
  // Equal basis committed (the stream then ended), lower basis failed and moved on.
  EXPECT_EQ(running.sleeper->waits().size(), 3u);
  EXPECT_EQ(running.sleeper->waits(), (std::vector<std::uint64_t>{100, 200, 400}));
  const auto requests = first.subscribe_requests();
  ASSERT_EQ(requests.size(), 3u);
  // Resubscriptions ask from the applied basis, 2, and not from the start.
  EXPECT_EQ(requests[1].basis_t(), 2u);
  EXPECT_EQ(requests[2].basis_t(), 2u);
}

TEST(SubscriptionLoop, SilenceDropsTheStreamUnderTheNewestHeartbeat) {
  TestTransactor transactor;
  // Each held stream sends nothing after its handshake, so the interval in that handshake decides:
  // 100 and 200 ms lead to cancelled calls, while 0 sets no limit and the third stream stays open.
  transactor.subscribe(
      {{handshake(0, 100), hold()}, {handshake(0, 200), hold()}, {handshake(0, 0), hold()}});
  Running running = start(config_for({endpoint_of(transactor)}));
  ASSERT_TRUE(transactor.server().wait_for([](const auto& calls) {
    return calls.size() == 3 && calls[0].cancelled && calls[1].cancelled;
  }));
  const auto shared = running.peer->shared();
  EXPECT_TRUE(eventually([&] { return shared->heartbeat_interval_ms.load() == 0; }));
  EXPECT_EQ(running.sleeper->waits(), (std::vector<std::uint64_t>{100, 200}));
}

TEST(RunningPeer, ReleaseStopsTheTaskInEveryPhase) {
  SilentListener silent;
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    std::size_t calls;   // calls to see before the release
    std::size_t waits;   // recorded waits to see before the release
    bool timer;          // sleep for real (an hour) instead of recording
    int cancelled_call;  // the call the release must cancel, or -1
  };
  // In "connecting" the second call fails and the second recorded wait passes, which leaves the
  // loop on the silent listener's endpoint. In "sleeping" the start's stream ends and the loop
  // enters a real one-hour wait that the release must cut short.
  const Case cases[] = {
      {"streaming", {{handshake(0), hold()}}, 1, 0, false, 0},
      {"awaiting a handshake", {{handshake(0)}, {hold()}}, 2, 0, false, 1},
      {"connecting", {{handshake(0)}, {finish(kUnavailable)}}, 2, 2, false, -1},
      {"sleeping", {{handshake(0)}}, 1, 0, true, -1},
  };
  for (const auto& c : cases) {
    TestTransactor transactor;
    transactor.subscribe(c.scripts);
    auto config = config_for({endpoint_of(transactor), http_endpoint(silent.port())});
    auto sleeper = std::make_shared<RecordingSleeper>();
    if (c.timer) config.reconnect_delay = Duration{3600, 0};
    auto started = run(start_peer(std::move(config), c.timer ? timer_sleeper() : sleeper));
    ASSERT_TRUE(started) << c.name;
    // The handle is taken before the release, since the peer can no longer be asked for it
    // afterwards.
    const runtime::TaskHandle task = (*started)->subscription();
    ASSERT_TRUE(
        transactor.server().wait_for([&](const auto& calls) { return calls.size() >= c.calls; }));
    ASSERT_TRUE(sleeper->wait_for_count(c.waits));
    started->reset();
    // Returns once the task has ended; a phase that ignored the release would hang here.
    run(task.join());
    if (c.cancelled_call >= 0) {
      const auto index = static_cast<std::size_t>(c.cancelled_call);
      // The server learns of the cancellation some time after the client has stopped, so this
      // waits for it.
      EXPECT_TRUE(transactor.server().wait_for([&](const auto& calls) {
        return calls.at(index).cancelled;
      })) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavoro::peer
