// A test transactor that processes transactions: it keeps a database value, numbers each
// transaction, answers Transact with the new basis and the temporary ids, streams every report
// to the subscribers that follow it, and answers Sync with its basis. On top of that, scripted
// failures: statuses before success, reports withheld until released, replies whose tempids are
// replaced by given bytes. It can also install protection classes, hand peers their keys, and
// publish a snapshot of its database into a store.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "class_key_ring.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/core/schema_payload.hpp"
#include "tavoro/db/db.hpp"
#include "tavoro/store/store.hpp"
#include "test_transactor.hpp"

namespace tavoro::testing {

struct LiveTransactorOptions {
  ServerOptions server;
  // Where to listen ("host:port" or "unix:path"); none: 127.0.0.1 on a port of the system's
  // choice, or a fresh socket when `server` asks for one.
  std::optional<std::string> address;
  // The schema the database starts with, also sent in every handshake (classes included when
  // `schema_version` is 2).
  core::DecodedAttributes schema;
  std::optional<std::uint64_t> schema_version;
  std::uint64_t heartbeat_interval_ms = 0;
  // A database already published to storage (its attributes also given as `schema`): the
  // transactor goes on from its basis. It keeps none of its reports, so a subscriber must start
  // from that snapshot; one asking from an older basis is refused with FAILED_PRECONDITION.
  std::optional<db::Db> published;
  // The instant (Unix ms) of each new transaction; the system clock when empty.
  std::function<std::int64_t()> clock;
};

struct CommittedTx {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;
  std::map<std::string, core::EntityId> tempids;
};

class LiveTransactor {
 public:
  // Starts serving at once. Throws std::runtime_error when the server cannot start.
  explicit LiveTransactor(LiveTransactorOptions options = {});
  ~LiveTransactor();
  LiveTransactor(const LiveTransactor&) = delete;
  LiveTransactor& operator=(const LiveTransactor&) = delete;

  [[nodiscard]] const std::string& target() const { return server_.target(); }
  // The underlying server with its record of every call.
  [[nodiscard]] TestTransactor& server() { return server_; }

  // Runs `forms` as the next transaction, exactly as a Transact call would (its report goes out
  // unless reports are held). Fails with the message a Transact call would carry in status 3.
  std::expected<CommittedTx, std::string> transact(const core::EdnValue& forms);
  // The same, with every protected value sealed first under the installed classes' keys, as a
  // peer holding them would send the forms. Fails also with the sealing error's text.
  std::expected<CommittedTx, std::string> transact_sealed(const core::EdnValue& forms);

  // The basis of the newest committed transaction, and the database value at it.
  [[nodiscard]] std::uint64_t basis() const;
  [[nodiscard]] db::Db db() const;

  // The next Transact calls end with these statuses, one each, before any is processed.
  void fail_transacts(std::vector<grpc::Status> statuses);
  // From now on, transactions commit and are answered but their reports are kept back...
  void hold_reports();
  // ...until this sends them all in order and lets later ones go out at once.
  void release_reports();
  // From now on, Transact replies carry `bytes` as their tempids (none: the real ones).
  void reply_tempids(std::optional<std::string> bytes);

  // Installs protection class `cls` (replacing one of the same id): the database holds it, so a
  // transaction may put an attribute under it with :db/protection, and every later handshake's
  // schema carries it (in the marked form of version 2). A fresh random key is made for its key
  // identity at its current epoch, unless that pair has one already.
  void install_protection_class(const core::ProtectionClass& cls);
  // The keys of the classes installed so far, as a peer's class_key_source.
  [[nodiscard]] peer::SharedClassKeySource class_keys() const;

  // Publishes the database at its basis into `store` under `database` (published_snapshot.hpp)
  // and gives that basis. From then on the log begins there, as a transactor that keeps no
  // reports older than its snapshot: a subscription from an older basis ends with status 11
  // instead of a handshake. Fails with the store's message (the roots must not exist yet).
  std::expected<std::uint64_t, std::string> publish_snapshot(store::Store& store,
                                                             const std::string& database);

  // Stops the server: running calls are cancelled.
  void shutdown() { server_.server().shutdown(); }

 private:
  Script on_subscribe(const RecordedCall& call);
  Script on_transact(const RecordedCall& call);
  Script on_sync(const RecordedCall& call);
  std::expected<CommittedTx, std::string> commit(const core::EdnValue& forms);

  LiveTransactorOptions options_;
  TestTransactor server_;
  std::shared_ptr<Feed> feed_;

  mutable std::mutex mutex_;
  db::Db db_;                                // GUARDED_BY(mutex_)
  std::deque<std::string> held_;             // GUARDED_BY(mutex_)
  bool holding_ = false;                     // GUARDED_BY(mutex_)
  std::uint64_t published_basis_ = 0;        // GUARDED_BY(mutex_)
  std::deque<grpc::Status> failures_;        // GUARDED_BY(mutex_)
  std::optional<std::string> tempid_bytes_;  // GUARDED_BY(mutex_)
  ClassKeyRing::Ring keys_;                  // GUARDED_BY(mutex_)
  std::uint64_t log_start_ = 0;              // GUARDED_BY(mutex_)

  // The basis the transactor started from (set once): the report of t sits at feed index
  // t - 1 - first_basis_.
  std::uint64_t first_basis_ = 0;
};

// Reads a seed: one EDN value, a vector of transactions, each a vector of forms, run with
// transact_sealed. Fails with the reader's or the first refused transaction's message; the
// transactions before it stay.
std::expected<void, std::string> load_seed(LiveTransactor& transactor, std::string_view text);

// Reads protection classes: one EDN value, a vector of maps {:id <long> :key-id <string>
// :on-missing-key <:redact, :hide or :error>}, each installed at key epoch 1 with the other
// fields at their defaults. Fails with the reader's message or names the first map it cannot
// take; the classes before it stay installed.
std::expected<void, std::string> load_protection_classes(LiveTransactor& transactor,
                                                         std::string_view text);

}  // namespace tavoro::testing
