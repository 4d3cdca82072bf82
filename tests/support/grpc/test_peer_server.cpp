/*
 * Builds scripted replies for the peer server's methods and tells a client where to connect. The
 * chunk helpers fill a protobuf message and pass it through send_reply, which serializes it into a
 * send_bytes step. Payloads are taken as raw bytes, so a test can get a valid list from
 * datom_list_bytes, cut it short, and send it with the string overload of send_datom_chunk.
 */
#include "test_peer_server.hpp"

#include "payload_writers.hpp"

namespace tavoro::testing {

ScriptStep send_reply(const google::protobuf::MessageLite& message) {
  return send_bytes(message.SerializeAsString());
}

ScriptStep send_query_chunk(int shape, std::string rows, bool last) {
  v1::QueryResultChunk chunk;
  // The cast does no range check, so a number without an enumerator can be put in the chunk.
  chunk.set_shape(static_cast<v1::ResultShape>(shape));
  chunk.set_rows(std::move(rows));
  chunk.set_last(last);
  return send_reply(chunk);
}

ScriptStep send_datom_chunk(std::string datoms, bool last) {
  v1::DatomChunk chunk;
  chunk.set_datoms(std::move(datoms));
  chunk.set_last(last);
  return send_reply(chunk);
}

std::string datom_list_bytes(std::span<const core::Datom> datoms,
                             const core::KeywordInterner& interner) {
  const Bytes bytes = write_wire_datoms(datoms, interner);
  return {bytes.begin(), bytes.end()};
}

ScriptStep send_datom_chunk(std::span<const core::Datom> datoms,
                            const core::KeywordInterner& interner, bool last) {
  return send_datom_chunk(datom_list_bytes(datoms, interner), last);
}

std::string TestPeerServer::endpoint() const {
  // A non-empty socket path takes precedence; the port is used only without one.
  if (!server_.socket_path().empty()) return "unix:" + server_.socket_path();
  return "http://127.0.0.1:" + std::to_string(server_.port());
}

}  // namespace tavoro::testing
