/*
 * Serves Subscribe, Transact and Sync calls from one in-memory database value. Every transaction,
 * whether it arrives as a call or straight from test code, ends in the same commit step, which
 * numbers it, replaces the database value and either publishes its serialized report to the shared
 * feed or holds it back. A subscriber gets a handshake and then follows that feed from an index
 * worked out from its basis. One non-recursive mutex guards the changing state, so a method that
 * takes it must not be called with it held. The loaders at the end parse EDN text and drive the
 * same object.
 */
#include "live_transactor.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "edn_reader.hpp"
#include "payload_writers.hpp"
#include "published_snapshot.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/db/decoded_schema.hpp"
#include "tavoro/db/protect/protection_reader.hpp"
#include "tavoro/peer/seal_tx.hpp"
#include "tx_processor.hpp"

namespace tavoro::testing {
namespace {

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The view borrows the string's storage, so the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::int64_t system_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

db::Db starting_db(const core::DecodedAttributes& schema) {
  return db::install_schema_snapshot(db::empty_db(db::schema_from_attributes(schema)),
                                     schema.idents, core::KeywordInterner{});
}

std::string report_item(std::uint64_t t, std::int64_t instant, std::span<const core::Datom> datoms,
                        const core::KeywordInterner& interner) {
  v1::SubscribeItem item;
  auto* report = item.mutable_tx_report();
  report->set_t(t);
  report->set_tx_instant(static_cast<std::uint64_t>(instant));
  report->set_datoms(text_of(write_wire_datoms(datoms, interner)));
  return item.SerializeAsString();
}

// Encodes the temporary ids as one wire EDN map from string to long, such as {"a" 17} when "a"
// became entity 17.
std::string tempid_map(const std::map<std::string, core::EntityId>& tempids) {
  std::vector<core::EdnEntry> entries;
  for (const auto& [text, id] : tempids)
    entries.emplace_back(core::EdnValue::str(text),
                         core::EdnValue::long_value(static_cast<std::int64_t>(id.value)));
  const auto bytes = core::encode_wire(core::EdnValue::map(std::move(entries)));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Members are initialized in the order the class declares them, so options_ is filled before
// server_ and db_ read it, and db_ before the two bases copy from it. With a published database at
// basis 7 both bases start at 7, the feed is empty and the next transaction is 8. In that case
// options_.schema serves the handshakes only; otherwise it also makes the starting database.
LiveTransactor::LiveTransactor(LiveTransactorOptions options)
    : options_(std::move(options)),
      server_(options_.server, options_.address),
      feed_(std::make_shared<Feed>()),
      db_(options_.published ? *options_.published : starting_db(options_.schema)),
      published_basis_(db_.basis_t),
      first_basis_(db_.basis_t) {
  // The value lives on in db_; a second copy would only hold its memory.
  options_.published.reset();
  // commit calls the clock without testing it, and calling an empty std::function throws.
  if (!options_.clock) options_.clock = system_millis;
  server_.server().respond(kSubscribeMethod,
                           [this](const RecordedCall& call) { return on_subscribe(call); });
  server_.server().respond(kTransactMethod,
                           [this](const RecordedCall& call) { return on_transact(call); });
  server_.server().respond(kSyncMethod, [this](const RecordedCall& call) { return on_sync(call); });
}

LiveTransactor::~LiveTransactor() {
  // The responders refer to this object: no call may reach them once it is gone.
  shutdown();
}

std::expected<CommittedTx, std::string> LiveTransactor::transact(const core::EdnValue& forms) {
  return commit(forms);
}

std::expected<CommittedTx, std::string> LiveTransactor::transact_sealed(
    const core::EdnValue& forms) {
  db::protect::ClassKeys keys;
  db::Db current;
  {
    std::lock_guard lock(mutex_);
    current = db_;
    // keys_ is filed by key identity and epoch, but the reader's keys by class id and epoch, so
    // each class is translated here. A class with no key in keys_, such as one that came with a
    // published database, is left out.
    for (const auto& [id, cls] : db_.schema.classes)
      if (auto key = keys_.find({cls.key_id, cls.current_epoch}); key != keys_.end())
        keys[{id.value, cls.current_epoch}] = key->second;
  }
  const auto items = forms.items();
  auto sealed = peer::seal_tx_data(current, *db::protect::new_protection_reader(std::move(keys)),
                                   std::vector<core::EdnValue>(items.begin(), items.end()));
  if (!sealed) return std::unexpected(sealed.error().message());
  // The lock was released before sealing; commit takes it again and would deadlock if it were
  // still held.
  return commit(core::EdnValue::vector(*std::move(sealed)));
}

// Holding the lock from numbering through publishing keeps the feed in the order of t, with no
// gaps. on_subscribe relies on that when it turns a basis into a feed index.
std::expected<CommittedTx, std::string> LiveTransactor::commit(const core::EdnValue& forms) {
  std::lock_guard lock(mutex_);
  const std::uint64_t t = db_.basis_t + 1;
  const std::int64_t instant = options_.clock();
  auto processed = process_tx(db_, forms, t, instant);
  // A refusal returns before any state has changed, so its number is not used up: after a failure
  // at basis 2 the next attempt is again 3.
  if (!processed) return std::unexpected(processed.error());
  // Must be built before db_ is replaced, while db_.basis_t is still the basis before this
  // transaction.
  CommittedTx committed{db_.basis_t, t, instant, std::move(processed->tempids)};
  db_ = db::apply_tx_report(db_, t, instant, processed->datoms);
  std::string item = report_item(t, instant, processed->datoms, *db_.interner);
  if (holding_) {
    held_.push_back(std::move(item));
  } else {
    published_basis_ = t;
    feed_->publish(std::move(item));
  }
  return committed;
}

std::uint64_t LiveTransactor::basis() const {
  std::lock_guard lock(mutex_);
  return db_.basis_t;
}

db::Db LiveTransactor::db() const {
  std::lock_guard lock(mutex_);
  return db_;
}

void LiveTransactor::fail_transacts(std::vector<grpc::Status> statuses) {
  std::lock_guard lock(mutex_);
  failures_.insert(failures_.end(), statuses.begin(), statuses.end());
}

void LiveTransactor::hold_reports() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void LiveTransactor::release_reports() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  // The lock covers the whole release, so no concurrent commit can put its report ahead of the
  // held ones, and no handshake can announce the new basis before the feed has its reports.
  published_basis_ = db_.basis_t;
  for (auto& item : held_)
    feed_->publish(std::move(item));
  held_.clear();
}

void LiveTransactor::reply_tempids(std::optional<std::string> bytes) {
  std::lock_guard lock(mutex_);
  tempid_bytes_ = std::move(bytes);
}

void LiveTransactor::install_protection_class(const core::ProtectionClass& cls) {
  std::lock_guard lock(mutex_);
  options_.schema.classes[cls.id] = cls;
  options_.schema_version = 2;
  db_.schema.classes[cls.id] = cls;
  // The lookup inserts an empty entry when the pair is new, and only an empty one is filled.
  // Installing a class again at the same epoch, or another class with the same key identity and
  // epoch, thus keeps the key that earlier values were sealed with.
  auto& key = keys_[{cls.key_id, cls.current_epoch}];
  if (!key) key = random_class_key();
}

peer::SharedClassKeySource LiveTransactor::class_keys() const {
  std::lock_guard lock(mutex_);
  // The ring gets a copy, so a source taken before a class was installed does not learn that
  // class's new key.
  return std::make_shared<ClassKeyRing>(keys_);
}

std::expected<std::uint64_t, std::string> LiveTransactor::publish_snapshot(
    store::Store& store, const std::string& database) {
  // The snapshot is written from a copy without the lock, so transactions can go on meanwhile. The
  // basis returned is that of the copy, not of the newest transaction.
  const db::Db published = db();
  try {
    (void)write_snapshot(store, snapshot_spec_of(published, database));
  } catch (const std::runtime_error& failure) {
    return std::unexpected(failure.what());
  }
  std::lock_guard lock(mutex_);
  // The maximum keeps the log start from moving back when an older snapshot finishes after a newer
  // one.
  log_start_ = std::max(log_start_, published.basis_t);
  return published.basis_t;
}

Script LiveTransactor::on_subscribe(const RecordedCall& call) {
  v1::SubscribeRequest request;
  if (!request.ParseFromString(call.request))
    return {finish(grpc::StatusCode::INVALID_ARGUMENT, "bad subscribe request")};
  std::lock_guard lock(mutex_);
  // Reports before the basis the transactor started from were never kept, and those up to a
  // snapshot it published are no longer served: either way the subscriber must start from the
  // published snapshot.
  if (const std::uint64_t kept_from = std::max(first_basis_, log_start_);
      request.basis_t() < kept_from)
    return {finish(grpc::StatusCode::OUT_OF_RANGE,
                   fmt::format("reports before basis {} are gone; start from the published "
                               "snapshot",
                               kept_from))};
  // Published reports are exactly those of first_basis_ + 1 .. published_basis_.
  const std::uint64_t from = std::min(request.basis_t(), published_basis_);
  // The handshake announces the published basis, so transactions whose reports are held stay
  // unseen. If the transactor started at 2 and has published up to 3, a request from 2 follows
  // index 0, the report of 3. A request from 5 while 4 and 5 are held is clamped to 3 and follows
  // index 1, where the report of 4 will land.
  return {send_handshake(published_basis_, 0, options_.schema, options_.heartbeat_interval_ms,
                         options_.schema_version),
          follow(feed_, from - first_basis_)};
}

Script LiveTransactor::on_transact(const RecordedCall& call) {
  {
    // A scripted status is used up before the request is parsed, so even a malformed call takes
    // one. The block ends the lock before commit needs it.
    std::lock_guard lock(mutex_);
    if (!failures_.empty()) {
      grpc::Status status = failures_.front();
      failures_.pop_front();
      return {finish(status.error_code(), status.error_message())};
    }
  }
  v1::TransactRequest request;
  if (!request.ParseFromString(call.request))
    return {finish(grpc::StatusCode::INVALID_ARGUMENT, "bad transact request")};
  auto forms = core::decode_wire(bytes_of(request.tx_data()));
  if (!forms)
    return {finish(grpc::StatusCode::INVALID_ARGUMENT, "transaction data is not wire EDN")};
  auto committed = commit(*forms);
  if (!committed) return {finish(grpc::StatusCode::INVALID_ARGUMENT, committed.error())};
  v1::TransactResponse reply;
  reply.set_basis_before(committed->basis_before);
  reply.set_basis_t(committed->basis_t);
  reply.set_tx_instant(static_cast<std::uint64_t>(committed->tx_instant));
  {
    std::lock_guard lock(mutex_);
    reply.set_tempids(tempid_bytes_ ? *tempid_bytes_ : tempid_map(committed->tempids));
  }
  return {send_message(reply)};
}

Script LiveTransactor::on_sync(const RecordedCall&) {
  v1::SyncResponse reply;
  // This is the committed basis, which runs ahead of the one in handshakes while reports are held.
  reply.set_basis_t(basis());
  return {send_message(reply)};
}

std::expected<void, std::string> load_seed(LiveTransactor& transactor, std::string_view text) {
  auto seed = read_edn(text);
  if (!seed)
    return std::unexpected(
        fmt::format("seed: {} at byte {}", seed.error().message, seed.error().offset));
  if (!seed->is(core::EdnKind::Vector))
    return std::unexpected("seed: expected a vector of transactions");
  for (const auto& tx : seed->items()) {
    // Each transaction is sealed against the database left by the ones before it, so a seed can
    // install attributes first and use them later.
    auto committed = transactor.transact_sealed(tx);
    if (!committed) return std::unexpected("seed: " + committed.error());
  }
  return {};
}

namespace {

std::optional<core::MissingKeyPolicy> missing_key_policy(const core::EdnValue& value) {
  if (value.is_keyword("", "redact")) return core::MissingKeyPolicy::Redact;
  if (value.is_keyword("", "hide")) return core::MissingKeyPolicy::Hide;
  if (value.is_keyword("", "error")) return core::MissingKeyPolicy::Error;
  return std::nullopt;
}

std::optional<core::ProtectionClass> protection_class(const core::EdnValue& form) {
  if (!form.is(core::EdnKind::Map)) return std::nullopt;
  core::ProtectionClass cls;
  cls.current_epoch = 1;
  bool has_id = false;
  for (const auto& [key, value] : form.entries()) {
    // A negative id is refused because the cast to unsigned would turn it into a huge one.
    if (key.is_keyword("", "id") && value.is(core::EdnKind::Long) && value.as_long() >= 0) {
      cls.id = core::EntityId{static_cast<std::uint64_t>(value.as_long())};
      has_id = true;
    } else if (key.is_keyword("", "key-id") && value.is(core::EdnKind::Str)) {
      cls.key_id = std::string(value.as_str());
    } else if (auto policy = missing_key_policy(value);
               key.is_keyword("", "on-missing-key") && policy) {
      cls.on_missing_key = *policy;
    } else {
      // An unknown key and a known key with an unfit value both end here, so a misspelt entry
      // refuses the whole map and is not silently dropped.
      return std::nullopt;
    }
  }
  if (!has_id || cls.key_id.empty()) return std::nullopt;
  return cls;
}

}  // namespace

std::expected<void, std::string> load_protection_classes(LiveTransactor& transactor,
                                                         std::string_view text) {
  auto classes = read_edn(text);
  if (!classes)
    return std::unexpected(fmt::format("protection classes: {} at byte {}", classes.error().message,
                                       classes.error().offset));
  if (!classes->is(core::EdnKind::Vector))
    return std::unexpected("protection classes: expected a vector of maps");
  for (const auto& form : classes->items()) {
    auto cls = protection_class(form);
    if (!cls) return std::unexpected(fmt::format("protection classes: cannot take {}", form));
    transactor.install_protection_class(*cls);
  }
  return {};
}

}  // namespace tavoro::testing
