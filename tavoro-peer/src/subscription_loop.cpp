#include "tavoro/peer/subscription_loop.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "tavoro/peer/subscribe_item.hpp"
#include "tavoro/peer/subscription_handshake.hpp"
#include "tavoro/runtime/timer.hpp"

namespace tavoro::peer {
namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// A limit this long is in effect none; longer ones are cut to it so that now plus the limit
// always fits the monotonic clock.
constexpr std::chrono::steady_clock::duration kFarLimit = std::chrono::hours(24 * 365 * 50);

bool shorter(const Duration& a, const Duration& b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos < b.nanos);
}

std::chrono::steady_clock::duration wait_limit(const Duration& limit) {
  const auto wanted = limit.to_chrono();
  return wanted > kFarLimit
             ? kFarLimit
             : std::chrono::duration_cast<std::chrono::steady_clock::duration>(wanted);
}

using ItemResult = std::expected<std::optional<v1::SubscribeItem>, GrpcStatus>;

// The next item, or the status that ended the stream; none for silence past the limit. The limit
// is taken afresh for every wait, so it follows the newest handshake.
asio::awaitable<std::optional<ItemResult>> next_item(const PeerShared& peer,
                                                     SubscribeStream& stream) {
  const auto limit = idle_timeout(peer);
  if (!limit) {
    auto next = stream.next();
    co_return co_await std::move(next);
  }
  auto next = stream.next();
  auto bounded = runtime::with_timeout(wait_limit(*limit), std::move(next));
  co_return co_await std::move(bounded);
}

// Reads from the live stream until it is lost. Every item received, empty or not, resets `delay`.
asio::awaitable<void> follow(PeerShared& peer, SubscribeStream& stream, Duration& delay) {
  for (;;) {
    auto pending = next_item(peer, stream);
    auto outcome = co_await std::move(pending);
    if (!outcome || !*outcome || !**outcome) co_return;  // silence, a status, or the end
    delay = peer.config.reconnect_delay;
    const v1::SubscribeItem& item = ***outcome;
    if (item.item_case() == v1::SubscribeItem::ITEM_NOT_SET) continue;
    if (!apply_subscribe_item(peer, item)) co_return;
  }
}

// One reconnect attempt at `endpoint`: a new stream whose handshake is installed, or none. The
// wait for the first item is bounded by the newest handshake's silence limit, so a transactor
// that takes the call and never answers cannot hold the loop.
asio::awaitable<std::optional<OpenSubscription>> reconnect(PeerShared& peer,
                                                           const std::string& endpoint) {
  auto open = open_subscription(peer.config, endpoint, peer.applied_basis.borrow());
  auto opened = co_await std::move(open);
  if (!opened) co_return std::nullopt;
  const auto limit = idle_timeout(peer);
  if (!limit) {
    auto handshake = take_handshake(peer, opened->stream);
    auto taken = co_await std::move(handshake);
    if (!taken) co_return std::nullopt;
    co_return std::move(*opened);
  }
  auto handshake = take_handshake(peer, opened->stream);
  auto bounded = runtime::with_timeout(wait_limit(*limit), std::move(handshake));
  auto taken = co_await std::move(bounded);
  if (!taken || !*taken) co_return std::nullopt;
  co_return std::move(*opened);
}

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Duration next_reconnect_delay(Duration delay, Duration max) {
  const std::uint64_t nanos = std::uint64_t{delay.nanos} * 2;
  if (delay.seconds > std::numeric_limits<std::uint64_t>::max() / 2 - 1)
    throw std::logic_error("reconnect delay overflows");
  Duration doubled{.seconds = delay.seconds * 2 + nanos / kNanosPerSecond,
                   .nanos = static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
  return shorter(max, doubled) ? max : doubled;
}

asio::awaitable<void> run_subscription(std::shared_ptr<PeerShared> peer, SubscribeStream stream,
                                       SharedSleeper sleeper) {
  const PeerConfig& config = peer->config;
  Duration delay = config.reconnect_delay;
  std::size_t endpoint_index = peer->active_endpoint.load(std::memory_order_relaxed);
  std::optional<SubscribeStream> live(std::move(stream));
  for (;;) {
    if (live) {
      auto reading = follow(*peer, *live, delay);
      co_await std::move(reading);
      live.reset();  // cancels the call if it still runs
    }
    // A cancelled call ends its read with a status; the abort must end the loop, not a retry.
    if (co_await cancelled()) co_return;
    auto wait = sleeper->sleep(delay);
    co_await std::move(wait);
    if (co_await cancelled()) co_return;
    delay = next_reconnect_delay(delay, config.max_reconnect_delay);
    const std::size_t index = endpoint_index % config.endpoints.size();
    auto attempt = reconnect(*peer, config.endpoints[index]);
    auto opened = co_await std::move(attempt);
    if (!opened) {
      endpoint_index = (index + 1) % config.endpoints.size();
      continue;
    }
    peer->replace_client(std::move(opened->client));
    peer->active_endpoint.store(index, std::memory_order_relaxed);
    live.emplace(std::move(opened->stream));
  }
}

asio::awaitable<void> subscription_task(std::shared_ptr<PeerShared> peer, SubscribeStream stream,
                                        SharedSleeper sleeper) {
  auto loop = run_subscription(std::move(peer), std::move(stream), std::move(sleeper));
  co_await std::move(loop);
}

}  // namespace tavoro::peer
