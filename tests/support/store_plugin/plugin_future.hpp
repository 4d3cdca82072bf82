// The test plugin's futures: one template for every output type, driven by a behaviour mode.
//
//   Ready    the first poll computes the value and answers ready
//   Pending  the first poll keeps a clone of the waker, answers pending, and a thread of its own
//            wakes the waker a moment later; the next poll computes the value
//   Hang     every poll answers pending; the first keeps a waker clone until the future is dropped
//   Panic    poll fails inside and answers panicked
//
// The value is computed inside poll, so a failure of that computation is reported as panicked
// rather than unwinding into the host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "plugin_values.hpp"
#include "tavoro/store_abi/store_plugin.h"

namespace tavoro_test_plugin {

enum class Mode { Ready, Pending, Hang, Panic };

tavoro_waker clone_waker(const tavoro_poll_context* cx);
void drop_waker(tavoro_waker waker);

// Shared between a pending future and the thread that wakes it.
struct WakeShared {
  std::atomic<bool> ready{false};
  std::atomic<bool> cancelled{false};
};

// Starts the thread that marks `shared` ready and then wakes `waker` (consuming the clone).
void wake_from_other_thread(std::shared_ptr<WakeShared> shared, tavoro_waker waker);

template <class Out>
struct FutureState {
  Mode mode = Mode::Ready;
  std::function<Out()> compute;
  bool started = false;
  std::shared_ptr<WakeShared> shared = std::make_shared<WakeShared>();
  std::optional<tavoro_waker> held;
};

template <class Out>
std::uint8_t poll_future(void* obj, const tavoro_poll_context* cx, Out* out) {
  auto* state = static_cast<FutureState<Out>*>(obj);
  try {
    switch (state->mode) {
      case Mode::Panic:
        throw std::runtime_error("test plugin future failed");
      case Mode::Hang:
        if (!state->held) state->held = clone_waker(cx);
        return TAVORO_POLL_PENDING;
      case Mode::Pending:
        if (!state->started) {
          state->started = true;
          wake_from_other_thread(state->shared, clone_waker(cx));
          return TAVORO_POLL_PENDING;
        }
        if (!state->shared->ready.load()) return TAVORO_POLL_PENDING;
        break;
      case Mode::Ready:
        break;
    }
    *out = state->compute();
    return TAVORO_POLL_READY;
  } catch (...) {
    return TAVORO_POLL_PANICKED;
  }
}

template <class Out>
void drop_future(void* obj) {
  auto* state = static_cast<FutureState<Out>*>(obj);
  // Cancels the operation: a waking thread still running drops its clone instead of waking.
  state->shared->cancelled.store(true);
  if (state->held) drop_waker(*state->held);
  delete state;
  live().futures.fetch_sub(1);
}

// A future of type F (one of the tavoro_future_* types) whose value `compute` makes.
template <class F, class Out>
F make_future(Mode mode, std::function<Out()> compute) {
  auto* state = new FutureState<Out>();
  state->mode = mode;
  state->compute = std::move(compute);
  live().futures.fetch_add(1);
  return F{state, &poll_future<Out>, &drop_future<Out>};
}

}  // namespace tavoro_test_plugin
