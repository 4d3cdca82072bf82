/*
 * Builds the scripted messages of a transactor's subscription stream and reads back the requests
 * that clients sent. Each item helper fills one kind of SubscribeItem and hands it to
 * send_message, which serializes it at once, so later changes to the arguments do not alter the
 * step. In the other direction, requests_of filters the server's call log by method and parses the
 * raw request bytes into the type its public wrappers name.
 */
#include "test_transactor.hpp"

#include "payload_writers.hpp"

namespace tavoro::testing {

namespace {

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

ScriptStep send_message(const google::protobuf::MessageLite& message) {
  return send_bytes(message.SerializeAsString());
}

ScriptStep send_handshake(std::uint64_t basis_t, std::uint64_t index_basis_t,
                          const core::DecodedAttributes& schema,
                          std::uint64_t heartbeat_interval_ms,
                          std::optional<std::uint64_t> version) {
  v1::SubscribeItem item;
  // Taking the mutable member is what selects the item's kind, even if the fields set on it are
  // all zero.
  auto* handshake = item.mutable_handshake();
  handshake->set_basis_t(basis_t);
  handshake->set_index_basis_t(index_basis_t);
  // The version is passed on untouched, since its absence selects the unmarked form of the
  // section.
  handshake->set_schema(text_of(write_attributes_section(schema, version)));
  handshake->set_heartbeat_interval_ms(heartbeat_interval_ms);
  return send_message(item);
}

ScriptStep send_tx_report(std::uint64_t t, std::uint64_t tx_instant,
                          std::span<const core::Datom> datoms,
                          const core::KeywordInterner& interner) {
  v1::SubscribeItem item;
  auto* report = item.mutable_tx_report();
  report->set_t(t);
  report->set_tx_instant(tx_instant);
  report->set_datoms(text_of(write_wire_datoms(datoms, interner)));
  return send_message(item);
}

ScriptStep send_heartbeat(std::uint64_t basis_t) {
  v1::SubscribeItem item;
  item.mutable_heartbeat()->set_basis_t(basis_t);
  return send_message(item);
}

ScriptStep send_index_basis(std::uint64_t index_basis_t) {
  v1::SubscribeItem item;
  item.mutable_index_basis()->set_index_basis_t(index_basis_t);
  return send_message(item);
}

// The template can be defined here rather than in the header because it is private and its uses
// are the four wrappers below.
template <class Request>
std::vector<Request> TestTransactor::requests_of(const char* method) const {
  std::vector<Request> requests;
  for (const auto& call : server_.calls()) {
    if (call.method != method) continue;
    Request request;
    // A failed parse can leave some fields filled in, so the message is cleared. It is still
    // added, which keeps one entry per matching call: if the second of three requests is
    // malformed, the result has three entries with a default one in the middle.
    if (!request.ParseFromString(call.request)) request.Clear();
    requests.push_back(std::move(request));
  }
  return requests;
}

std::vector<v1::SubscribeRequest> TestTransactor::subscribe_requests() const {
  return requests_of<v1::SubscribeRequest>(kSubscribeMethod);
}
std::vector<v1::TransactRequest> TestTransactor::transact_requests() const {
  return requests_of<v1::TransactRequest>(kTransactMethod);
}
std::vector<v1::SyncRequest> TestTransactor::sync_requests() const {
  return requests_of<v1::SyncRequest>(kSyncMethod);
}
std::vector<v1::GetStorageInfoRequest> TestTransactor::storage_info_requests() const {
  return requests_of<v1::GetStorageInfoRequest>(kGetStorageInfoMethod);
}

}  // namespace tavoro::testing
