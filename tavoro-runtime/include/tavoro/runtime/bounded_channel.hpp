// A bounded multi-producer, single-consumer channel between tasks and blocking threads.
//
// The channel ends when every sender is gone: the receiver then gets each value still buffered
// and after them the end. The end travels in-band behind the values (closing the underlying
// channel would discard what is buffered). Dropping the receiver closes the channel: buffered
// values are discarded, and every waiting and later send reports that nobody is listening.
// Senders may live on any thread; the receiver is used by one task at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "tavoro/runtime/executor.hpp"

namespace tavoro::runtime {

namespace detail {

template <class T>
struct ChannelShared {
  // An empty optional is the end marker.
  using Message = std::optional<T>;
  using Inner = asio::experimental::concurrent_channel<void(asio::error_code, Message)>;

  explicit ChannelShared(std::size_t capacity) : channel(executor(), capacity) {}

  // Starts a send whose completion goes to `handler` (never run inline: the channel posts it).
  // Closing the channel does not complete sends that wait for room, so the receiver cancels them
  // before it closes, and `mutex` keeps a new send from slipping in between the two.
  template <class Handler>
  void start_send(Message message, Handler&& handler) {
    std::lock_guard lock(mutex);
    channel.async_send(asio::error_code{}, std::move(message), std::forward<Handler>(handler));
  }

  void close() {
    std::lock_guard lock(mutex);
    channel.cancel();
    channel.close();
  }

  std::mutex mutex;
  Inner channel;
  std::atomic<std::size_t> senders{1};
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelShared<T>> shared)
      : shared_(std::move(shared)) {}
  ChannelSender(const ChannelSender& other) : shared_(other.shared_) {
    if (shared_) shared_->senders.fetch_add(1);
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Waits for room, then buffers `value`. False when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    auto initiate = [](auto handler, std::shared_ptr<detail::ChannelShared<T>> shared,
                       std::optional<T> message) {
      shared->start_send(std::move(message), std::move(handler));
    };
    asio::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    std::optional<T> message(std::move(value));
    co_await asio::async_initiate<decltype(token), void(asio::error_code)>(initiate, token, shared_,
                                                                           std::move(message));
    co_return !ec;
  }

  // Like send, for a thread of the blocking pool: blocks the calling thread until the value is
  // buffered or the receiver is gone. REQUIRES: not called on a runtime worker thread.
  bool send_blocking(T value) {
    std::promise<bool> done;
    auto buffered = done.get_future();
    shared_->start_send(
        std::optional<T>(std::move(value)),
        asio::bind_executor(executor(), [&done](asio::error_code ec) { done.set_value(!ec); }));
    return buffered.get();
  }

  // Buffers `value` if there is room now. False when the channel is full or the receiver gone.
  bool try_send(T value) {
    return shared_->channel.try_send(asio::error_code{}, std::optional<T>(std::move(value)));
  }

 private:
  void release() {
    if (!shared_ || shared_->senders.fetch_sub(1) != 1) return;
    // The last sender: queue the end marker behind everything already sent. It may have to wait
    // for room, so it is sent asynchronously; a closed channel simply drops it.
    shared_->start_send(std::optional<T>(), asio::detached);
  }

  std::shared_ptr<detail::ChannelShared<T>> shared_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelShared<T>> shared)
      : shared_(std::move(shared)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    close();
    shared_ = std::move(other.shared_);
    ended_ = other.ended_;
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The next value, or none once every sender is gone and the buffer is drained.
  asio::awaitable<std::optional<T>> receive() {
    if (ended_) co_return std::nullopt;
    asio::error_code ec;
    std::optional<T> value =
        co_await shared_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !value) ended_ = true;
    co_return ec ? std::nullopt : std::move(value);
  }

 private:
  void close() {
    if (shared_) shared_->close();
  }

  std::shared_ptr<detail::ChannelShared<T>> shared_;
  bool ended_ = false;
};

// A channel that buffers up to `capacity` values. REQUIRES: capacity > 0.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::ChannelShared<T>>(capacity);
  return {ChannelSender<T>(shared), ChannelReceiver<T>(shared)};
}

}  // namespace tavoro::runtime
