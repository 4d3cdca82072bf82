/*
 * Implements the waker table a plugin calls to have its future polled again. Waking puts an entry
 * into a channel with room for one, and the host's wait takes it out. Cloning allocates a new
 * share of the same signal, and an atomic counter tracks the clones not yet dropped.
 */
#include "host_waker.hpp"

#include <atomic>

#include <asio/use_awaitable.hpp>

namespace tavoro::store_plugin {
namespace {

std::atomic<std::uint64_t> g_clones{0};

using detail::WakerShare;

const WakerShare& share(const void* data) {
  return *static_cast<const WakerShare*>(data);
}

// Declared ahead because the table and clone_waker refer to each other.
tavoro_waker clone_waker(const void* data);

void wake_by_ref(const void* data) {
  share(data).signal->raise();
}

void drop_waker(const void* data) {
  delete static_cast<const WakerShare*>(data);
  g_clones.fetch_sub(1);
}

void wake(const void* data) {
  // Raise first: the drop deletes the share through which the signal is reached.
  wake_by_ref(data);
  drop_waker(data);
}

const tavoro_waker_vtable kWakerTable = {&clone_waker, &wake, &wake_by_ref, &drop_waker};

tavoro_waker clone_waker(const void* data) {
  auto* clone = new WakerShare{share(data).signal};
  g_clones.fetch_add(1);
  return tavoro_waker{clone, &kWakerTable};
}

}  // namespace

WakeSignal::WakeSignal(const asio::any_io_executor& executor) : channel_(executor, 1) {}

void WakeSignal::raise() {
  // A full channel means a wake is already pending; this one adds nothing.
  (void)channel_.try_send(asio::error_code{}, true);
}

asio::awaitable<void> WakeSignal::wait() {
  (void)co_await channel_.async_receive(asio::use_awaitable);
}

HostWaker::HostWaker(std::shared_ptr<WakeSignal> signal)
    : share_{std::move(signal)}, waker_{&share_, &kWakerTable} {}

std::uint64_t live_waker_clones() {
  return g_clones.load();
}

}  // namespace tavoro::store_plugin
