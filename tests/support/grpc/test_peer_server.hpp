// The test peer server: the peer server's methods as scripts on a ScriptedServer. Unary methods
// answer with raw reply bytes, no message, two messages, a zero-length or an oversized message,
// or a status; the streaming methods with chunk sequences, a status after some chunks, chunks
// whose payload is cut short, or a held stream that records the client's cancellation. Every
// request is logged with its raw bytes, method and "authorization" value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "scripted_server.hpp"
#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/v1/peer_server.pb.h"

namespace tavoro::testing {

inline constexpr const char* kPeerTransactMethod = "/tavoro.v1.PeerServer/Transact";
inline constexpr const char* kPeerPullMethod = "/tavoro.v1.PeerServer/Pull";
inline constexpr const char* kPeerDbStatsMethod = "/tavoro.v1.PeerServer/DbStats";
inline constexpr const char* kPeerQueryMethod = "/tavoro.v1.PeerServer/Query";
inline constexpr const char* kPeerDatomsMethod = "/tavoro.v1.PeerServer/Datoms";

// Sends `message` serialized, as one message.
ScriptStep send_reply(const google::protobuf::MessageLite& message);

// One query chunk: the announced shape (any number, unknown ones included), the rows' raw bytes
// and the last flag.
ScriptStep send_query_chunk(int shape, std::string rows, bool last = false);

// One datom chunk over raw datom-list bytes, or over the list of `datoms`, their keyword values
// written through `interner`.
ScriptStep send_datom_chunk(std::string datoms, bool last = false);
ScriptStep send_datom_chunk(std::span<const core::Datom> datoms,
                            const core::KeywordInterner& interner, bool last = false);

// The bytes of a datom list, for chunks that must be cut short or otherwise broken.
[[nodiscard]] std::string datom_list_bytes(std::span<const core::Datom> datoms,
                                           const core::KeywordInterner& interner);

// A scripted server serving the peer server's methods; successive calls of one method follow
// its scripts in order, the last repeating.
class TestPeerServer {
 public:
  explicit TestPeerServer(ServerOptions options = {}) : server_(std::move(options)) {}

  // "http://127.0.0.1:{port}" or "unix:{path}": what a remote connection is given.
  [[nodiscard]] std::string endpoint() const;
  [[nodiscard]] ScriptedServer& server() { return server_; }

  void transact(std::vector<Script> scripts) {
    server_.script(kPeerTransactMethod, std::move(scripts));
  }
  void pull(std::vector<Script> scripts) { server_.script(kPeerPullMethod, std::move(scripts)); }
  void stats(std::vector<Script> scripts) {
    server_.script(kPeerDbStatsMethod, std::move(scripts));
  }
  void query(std::vector<Script> scripts) { server_.script(kPeerQueryMethod, std::move(scripts)); }
  void datoms(std::vector<Script> scripts) {
    server_.script(kPeerDatomsMethod, std::move(scripts));
  }

  [[nodiscard]] std::vector<RecordedCall> calls() const { return server_.calls(); }

 private:
  ScriptedServer server_;
};

}  // namespace tavoro::testing
