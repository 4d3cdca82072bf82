// The test transactor: the transactor and catalog services as scripts on a ScriptedServer. Each
// Subscribe call follows a script of items, raw bytes, heartbeats, pauses, silence and a final
// status; Transact, Sync and GetStorageInfo answer with scripted replies or statuses (no reply,
// two replies, oversized replies are plain scripts too). Item payloads come from the payload
// writers, so they are the bytes a real transactor would send.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "scripted_server.hpp"
#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/core/schema_payload.hpp"
#include "tavoro/v1/catalog.pb.h"
#include "tavoro/v1/transactor.pb.h"

namespace tavoro::testing {

inline constexpr const char* kSubscribeMethod = "/tavoro.v1.Transactor/Subscribe";
inline constexpr const char* kTransactMethod = "/tavoro.v1.Transactor/Transact";
inline constexpr const char* kSyncMethod = "/tavoro.v1.Transactor/Sync";
inline constexpr const char* kGetStorageInfoMethod = "/tavoro.v1.Catalog/GetStorageInfo";

// Sends `message` serialized, as one message.
ScriptStep send_message(const google::protobuf::MessageLite& message);

// Subscribe items. The handshake's schema is an attributes section in the unmarked form
// (`version` none) or the marked one; a report's datoms are a datom list whose keyword values are
// written through `interner`.
ScriptStep send_handshake(std::uint64_t basis_t, std::uint64_t index_basis_t,
                          const core::DecodedAttributes& schema,
                          std::uint64_t heartbeat_interval_ms,
                          std::optional<std::uint64_t> version = std::nullopt);
ScriptStep send_tx_report(std::uint64_t t, std::uint64_t tx_instant,
                          std::span<const core::Datom> datoms,
                          const core::KeywordInterner& interner);
ScriptStep send_heartbeat(std::uint64_t basis_t);
ScriptStep send_index_basis(std::uint64_t index_basis_t);

// A scripted server serving the transactor and catalog methods.
class TestTransactor {
 public:
  explicit TestTransactor(ServerOptions options = {},
                          std::optional<std::string> address = std::nullopt)
      : server_(std::move(options), std::move(address)) {}

  [[nodiscard]] const std::string& target() const { return server_.target(); }
  [[nodiscard]] ScriptedServer& server() { return server_; }

  // Successive calls of each method follow `scripts` in order, the last repeating.
  void subscribe(std::vector<Script> scripts) {
    server_.script(kSubscribeMethod, std::move(scripts));
  }
  void transact(std::vector<Script> scripts) {
    server_.script(kTransactMethod, std::move(scripts));
  }
  void sync(std::vector<Script> scripts) { server_.script(kSyncMethod, std::move(scripts)); }
  void storage_info(std::vector<Script> scripts) {
    server_.script(kGetStorageInfoMethod, std::move(scripts));
  }

  // The requests of every call of `method` so far, parsed; a request that does not parse is
  // left all-default.
  [[nodiscard]] std::vector<v1::SubscribeRequest> subscribe_requests() const;
  [[nodiscard]] std::vector<v1::TransactRequest> transact_requests() const;
  [[nodiscard]] std::vector<v1::SyncRequest> sync_requests() const;
  [[nodiscard]] std::vector<v1::GetStorageInfoRequest> storage_info_requests() const;

 private:
  template <class Request>
  std::vector<Request> requests_of(const char* method) const;

  ScriptedServer server_;
};

}  // namespace tavoro::testing
