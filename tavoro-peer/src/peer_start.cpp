#include "tavoro/peer/peer_start.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "tavoro/peer/snapshot_load.hpp"
#include "tavoro/peer/subscribe_item.hpp"
#include "tavoro/peer/subscription_handshake.hpp"
#include "tavoro/peer/subscription_loop.hpp"
#include "tavoro/runtime/oneshot.hpp"

namespace tavoro::peer {
namespace {

// The subscription the endpoint loop settled on, with the first item its stream gave.
struct Accepted {
  OpenSubscription subscription;
  std::size_t index = 0;
  v1::SubscribeItem first;
};

// The first endpoint, in order, that opens a subscription and sends a first item. A status
// answering the call counts as that endpoint's failure, as a refused connection does.
asio::awaitable<std::expected<Accepted, PeerError>> accept_endpoint(const PeerConfig& config,
                                                                    std::uint64_t basis) {
  PeerError last = PeerError::protocol("no endpoints configured");
  for (std::size_t i = 0; i < config.endpoints.size(); ++i) {
    auto open = open_subscription(config, config.endpoints[i], basis);
    auto opened = co_await std::move(open);
    if (!opened) {
      last = std::move(opened.error());
      continue;
    }
    auto next = opened->stream.next();
    auto first = co_await std::move(next);
    if (!first) {
      last = PeerError{std::move(first.error())};
      continue;
    }
    // An ended stream is this endpoint's answer: install_handshake refuses an empty item.
    co_return Accepted{std::move(*opened), i, first->value_or(v1::SubscribeItem{})};
  }
  co_return std::unexpected(std::move(last));
}

PeerState state_from(std::optional<db::Db> snapshot) {
  PeerState state;
  if (!snapshot) return state;
  state.schema = snapshot->schema;
  if (snapshot->idents) state.idents = *snapshot->idents;
  if (snapshot->interner) state.interner = *snapshot->interner;
  state.db = std::move(snapshot);
  return state;
}

// Applies the stream's items until the applied basis reaches `target`.
asio::awaitable<std::expected<void, PeerError>> backfill(PeerShared& peer, SubscribeStream& stream,
                                                         std::uint64_t target) {
  while (peer.applied_basis.borrow() < target) {
    auto next = stream.next();
    auto item = co_await std::move(next);
    if (!item) co_return std::unexpected(PeerError{std::move(item.error())});
    if (!*item)
      co_return std::unexpected(PeerError::protocol("subscription ended during backfill"));
    if ((*item)->item_case() == v1::SubscribeItem::ITEM_NOT_SET) continue;
    auto applied = apply_subscribe_item(peer, **item);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  co_return std::expected<void, PeerError>{};
}

using StartResult = std::expected<SharedRunningPeer, PeerError>;
using BackfillResult = std::expected<void, PeerError>;

asio::awaitable<StartResult> failed_start(PeerError error) {
  co_return std::unexpected(std::move(error));
}

// The running peer's task: the backfill to `target`, whose outcome goes to `filled`, then, when
// it succeeded and the start still waits for it, the subscription loop on the same stream. One
// task from the first report on, so that reading, decoding and applying stay on one thread.
asio::awaitable<void> backfill_then_follow(std::shared_ptr<PeerShared> peer, SubscribeStream stream,
                                           std::uint64_t target, SharedSleeper sleeper,
                                           runtime::OneshotSender<BackfillResult> filled) {
  auto fill = backfill(*peer, stream, target);
  auto outcome = co_await std::move(fill);
  const bool ok = outcome.has_value();
  if (!filled.send(std::move(outcome)) || !ok) co_return;
  auto loop = subscription_task(std::move(peer), std::move(stream), std::move(sleeper));
  co_await std::move(loop);
}

// Aborts the task it holds when dropped, unless released: a start that fails or is abandoned
// while the backfill runs leaves no task behind.
class AbortUnlessReleased {
 public:
  explicit AbortUnlessReleased(runtime::TaskHandle handle) : handle_(std::move(handle)) {}
  AbortUnlessReleased(const AbortUnlessReleased&) = delete;
  AbortUnlessReleased& operator=(const AbortUnlessReleased&) = delete;
  ~AbortUnlessReleased() {
    if (handle_) handle_->abort();
  }
  [[nodiscard]] const runtime::TaskHandle& handle() const { return *handle_; }
  runtime::TaskHandle release() {
    runtime::TaskHandle handle = std::move(*handle_);
    handle_.reset();
    return handle;
  }

 private:
  std::optional<runtime::TaskHandle> handle_;
};

// The arguments of a start, on the heap: they would make the start's coroutine frame large.
struct StartArgs {
  PeerConfig config;
  std::optional<db::Db> snapshot;
  SharedSleeper sleeper;
};

asio::awaitable<StartResult> start_from(std::unique_ptr<StartArgs> args) {
  const std::uint64_t basis = args->snapshot ? args->snapshot->basis_t : 0;
  auto accept = accept_endpoint(args->config, basis);
  auto accepted = co_await std::move(accept);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  auto peer = std::make_shared<PeerShared>(
      std::move(args->config), basis, state_from(std::move(args->snapshot)),
      std::move(accepted->subscription.client), accepted->index);
  auto installed = install_handshake(*peer, accepted->first);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  auto [sender, receiver] = runtime::make_oneshot<BackfillResult>();
  AbortUnlessReleased task(runtime::spawn_on_own_thread(backfill_then_follow(
      peer, std::move(accepted->subscription.stream), accepted->first.handshake().basis_t(),
      std::move(args->sleeper), std::move(sender))));
  auto receive = receiver.receive();
  auto filled = co_await std::move(receive);
  if (!filled) {
    // The backfill threw: its failure ends the start as it would have in the start itself.
    auto join = task.handle().join();
    const auto outcome = co_await std::move(join);
    throw std::runtime_error(outcome.message);
  }
  if (!*filled) co_return std::unexpected(std::move(filled->error()));
  co_return std::make_shared<RunningPeer>(std::move(peer), task.release());
}

// Loads the published snapshot through the configured source, then starts from it.
asio::awaitable<StartResult> load_and_start(std::unique_ptr<StartArgs> args) {
  if (args->config.segment_source) {
    auto loading = load_published_snapshot(args->config.segment_source, args->config.database,
                                           args->config.class_key_source);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    args->snapshot = std::move(*loaded);
  }
  auto starting = start_from(std::move(args));
  co_return co_await std::move(starting);
}

}  // namespace

RunningPeer::RunningPeer(std::shared_ptr<PeerShared> shared, runtime::TaskHandle subscription)
    : shared_(std::move(shared)), subscription_(std::move(subscription)) {}

RunningPeer::~RunningPeer() {
  subscription_.abort();
  shared_.reset();
}

asio::awaitable<std::expected<SharedRunningPeer, PeerError>> start_peer(PeerConfig config,
                                                                        SharedSleeper sleeper) {
  if (config.endpoints.empty()) return failed_start(PeerError::protocol("no endpoints configured"));
  return load_and_start(
      std::make_unique<StartArgs>(StartArgs{std::move(config), std::nullopt, std::move(sleeper)}));
}

asio::awaitable<std::expected<SharedRunningPeer, PeerError>> start_peer_from(
    PeerConfig config, std::optional<db::Db> snapshot, SharedSleeper sleeper) {
  if (config.endpoints.empty()) return failed_start(PeerError::protocol("no endpoints configured"));
  return start_from(std::make_unique<StartArgs>(
      StartArgs{std::move(config), std::move(snapshot), std::move(sleeper)}));
}

}  // namespace tavoro::peer
