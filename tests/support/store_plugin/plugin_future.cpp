/*
 * Tracks waker clones from creation to release and wakes pending futures from a detached thread.
 * Each clone counted by clone_waker must be given up exactly once, through drop_waker or a
 * consuming wake.
 */
#include "plugin_future.hpp"

namespace tavoro_test_plugin {

tavoro_waker clone_waker(const tavoro_poll_context* cx) {
  tavoro_waker clone = cx->waker->vtable->clone(cx->waker->data);
  live().wakers.fetch_add(1);
  return clone;
}

void drop_waker(tavoro_waker waker) {
  waker.vtable->drop(waker.data);
  live().wakers.fetch_sub(1);
}

void wake_from_other_thread(std::shared_ptr<WakeShared> shared, tavoro_waker waker) {
  // Alternate between the two ways of waking so that both are exercised from a foreign thread.
  static std::atomic<std::uint64_t> round{0};
  bool by_ref = round.fetch_add(1) % 2 == 1;
  std::thread([shared = std::move(shared), waker, by_ref] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set before waking, since poll_future answers pending again if the host polls while ready is
    // still false.
    shared->ready.store(true);
    if (shared->cancelled.load()) {
      drop_waker(waker);
    } else if (by_ref) {
      waker.vtable->wake_by_ref(waker.data);
      drop_waker(waker);
    } else {
      waker.vtable->wake(waker.data);
      live().wakers.fetch_sub(1);
    }
  }).detach();
}

}  // namespace tavoro_test_plugin
