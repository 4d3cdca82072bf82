// A local connection over a started peer that follows a test transactor processing
// transactions, for the local backend's tests.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "edn_reader.hpp"
#include "live_transactor.hpp"
#include "tavoro/client/local_client.hpp"
#include "tavoro/peer/peer_config.hpp"
#include "tavoro/peer/peer_start.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/task.hpp"

namespace tavoro::client {

template <class T>
T run(asio::awaitable<T> operation) {
  return runtime::block_on(std::move(operation), std::chrono::seconds(60));
}

// Starts `operation` as a task of its own; its result arrives through the future.
template <class T>
std::future<T> start(asio::awaitable<T> operation) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime::spawn(
      [](asio::awaitable<T> op, std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
        out->set_value(co_await std::move(op));
      }(std::move(operation), promise));
  return future;
}

inline core::EdnValue edn(std::string_view text) {
  return testing::read_edn(text).value();
}

struct LocalFixture {
  explicit LocalFixture(testing::LiveTransactorOptions options = {})
      : transactor(std::move(options)) {}

  // Starts the peer after the transactions given so far.
  void start() {
    auto config = peer::single_endpoint_config("http://" + transactor.target(), "test");
    config.failover_window = window;
    config.reconnect_delay = delay;
    auto started = run(peer::start_peer(std::move(config)));
    ASSERT_TRUE(started.has_value()) << started.error().message();
    peer = *started;
    client = std::make_shared<LocalClient>(peer);
  }

  // Runs `forms` on the transactor directly; their temporary ids (none when refused).
  std::map<std::string, core::EntityId> transact(std::string_view forms) {
    auto done = transactor.transact(edn(forms));
    EXPECT_TRUE(done.has_value()) << done.error();
    return done ? done->tempids : std::map<std::string, core::EntityId>{};
  }

  testing::LiveTransactor transactor;
  peer::Duration window{30, 0};
  peer::Duration delay{0, 100'000'000};
  peer::SharedRunningPeer peer;
  std::shared_ptr<LocalClient> client;
};

}  // namespace tavoro::client
