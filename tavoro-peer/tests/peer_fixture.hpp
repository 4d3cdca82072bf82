// Shared by the peer tests: subscription items built in-process, peers without a network, and a
// sleeper that records every wait instead of spending it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "payload_writers.hpp"
#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/core/schema_payload.hpp"
#include "tavoro/peer/peer_shared.hpp"
#include "tavoro/peer/sleeper.hpp"
#include "tavoro/runtime/timer.hpp"
#include "tavoro/v1/transactor.pb.h"
#include "test_transactor.hpp"

namespace tavoro::peer {

inline std::string text_of(const testing::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline v1::SubscribeItem handshake_item(std::uint64_t basis_t, std::uint64_t index_basis_t = 0,
                                        std::uint64_t heartbeat_ms = 0,
                                        const core::DecodedAttributes& schema = {}) {
  v1::SubscribeItem item;
  auto* handshake = item.mutable_handshake();
  handshake->set_basis_t(basis_t);
  handshake->set_index_basis_t(index_basis_t);
  handshake->set_schema(text_of(testing::write_attributes_section(schema, std::nullopt)));
  handshake->set_heartbeat_interval_ms(heartbeat_ms);
  return item;
}

inline v1::SubscribeItem report_item(std::uint64_t t, std::uint64_t tx_instant,
                                     const std::vector<core::Datom>& datoms,
                                     const core::KeywordInterner& interner) {
  v1::SubscribeItem item;
  auto* report = item.mutable_tx_report();
  report->set_t(t);
  report->set_tx_instant(tx_instant);
  report->set_datoms(text_of(testing::write_wire_datoms(datoms, interner)));
  return item;
}

inline v1::SubscribeItem index_basis_item(std::uint64_t index_basis_t) {
  v1::SubscribeItem item;
  item.mutable_index_basis()->set_index_basis_t(index_basis_t);
  return item;
}

inline core::EntityId tx_of(std::uint64_t t) {
  return core::EntityId::tx_entity(t);
}

// A peer with no database value whose client points nowhere (channels connect lazily).
inline std::shared_ptr<PeerShared> offline_peer(PeerConfig config = {}) {
  if (config.endpoints.empty()) config.endpoints.push_back("http://127.0.0.1:1");
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  return std::make_shared<PeerShared>(std::move(config), 0, PeerState{},
                                      TransactorClient(std::move(channel), std::nullopt), 0);
}

// The text a failure carries: a protocol message as it stands, anything else as displayed.
inline std::string error_text(const PeerError& error) {
  if (const auto* protocol = std::get_if<PeerError::Protocol>(&error.payload))
    return protocol->message;
  return error.message();
}

// A configuration for database "db" over `endpoints`.
inline PeerConfig config_for(std::vector<std::string> endpoints) {
  PeerConfig config;
  config.endpoints = std::move(endpoints);
  config.database = "db";
  return config;
}

// The endpoint of a test transactor.
inline std::string endpoint_of(const testing::TestTransactor& transactor) {
  return "http://" + transactor.target();
}

// Records every wait asked for and returns at once (after letting an abort in).
class RecordingSleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep(Duration duration) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(duration.seconds * 1000 + duration.nanos / 1'000'000);
    }
    changed_.notify_all();
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }

  // The waits so far, in milliseconds.
  std::vector<std::uint64_t> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  // Waits until at least `count` waits were asked for; whether that happened in time.
  bool wait_for_count(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return waits_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::uint64_t> waits_;
};

}  // namespace tavoro::peer
