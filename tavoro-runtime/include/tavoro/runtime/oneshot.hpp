// A single-shot channel: one value from one sender to one receiver.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "tavoro/runtime/executor.hpp"

namespace tavoro::runtime {

namespace detail {
// Room for exactly one message: the value, or the empty optional that says the sender went away.
template <class T>
using OneshotInner =
    asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)>;
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotInner<T>> channel)
      : channel_(std::move(channel)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    release();
    channel_ = std::move(other.channel_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers `value` and uses the sender up. False when the receiver is gone.
  // REQUIRES: called at most once.
  bool send(T value) {
    auto channel = std::move(channel_);
    return channel->try_send(asio::error_code{}, std::optional<T>(std::move(value)));
  }

 private:
  void release() {
    if (channel_) channel_->try_send(asio::error_code{}, std::optional<T>());
    channel_.reset();
  }

  std::shared_ptr<detail::OneshotInner<T>> channel_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotInner<T>> channel)
      : channel_(std::move(channel)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = delete;
  ~OneshotReceiver() {
    if (channel_) channel_->close();
  }

  // The value, or none when the sender was dropped without sending.
  // REQUIRES: awaited at most once.
  asio::awaitable<std::optional<T>> receive() {
    asio::error_code ec;
    std::optional<T> value =
        co_await channel_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? std::nullopt : std::move(value);
  }

 private:
  std::shared_ptr<detail::OneshotInner<T>> channel_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto channel = std::make_shared<detail::OneshotInner<T>>(executor(), 1);
  return {OneshotSender<T>(channel), OneshotReceiver<T>(channel)};
}

}  // namespace tavoro::runtime
