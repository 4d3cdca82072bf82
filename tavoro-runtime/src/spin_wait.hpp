// Bounded busy-waiting for hand-offs between threads that usually complete within microseconds.
#pragma once

#include <chrono>
#include <thread>

namespace tavoro::runtime::detail {

// Tells the processor that this is a wait loop: it backs off briefly and leaves the core's
// resources to a sibling hardware thread.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Calls `done` until it returns true or `limit` has passed; its last answer. The clock is read
// only every few dozen checks, so a check costs little more than the predicate itself.
template <class Predicate>
bool spin_until(Predicate done, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
  }
}

}  // namespace tavoro::runtime::detail
