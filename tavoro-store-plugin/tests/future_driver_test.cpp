/*
 * Tests how a plugin future is driven to its end, using a hand-made future whose mode decides how
 * it answers a poll. Each test builds one with the fixture's counters, runs it on a two-thread
 * pool, and then checks how often it was polled and dropped. The fixture's teardown waits for the
 * waking threads and then checks that no waker clone is left, so a leak fails whichever test
 * caused it.
 */
#include "future_driver.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <thread>

namespace tavoro::store_plugin {
namespace {

using namespace std::chrono_literals;

// A future made by hand, as a plugin would: it answers pending `pendings` times (each time a
// thread of its own wakes it, alternately by `wake` and by `wake_by_ref`), then ready with true;
// or it panics; or it never finishes and keeps a waker clone until dropped.
struct HandFuture {
  enum class Mode { Ready, Panic, Hang, WakeDuringPoll };
  Mode mode = Mode::Ready;
  int pendings = 0;
  std::atomic<int>* drops = nullptr;
  std::atomic<int>* live_threads = nullptr;
  int polls = 0;
  bool holding = false;
  tavoro_waker held{};

  // The poll is counted before the mode is looked at, so with `pendings` 3 polls 1 to 3 answer
  // pending and poll 4 is ready.
  static std::uint8_t poll(void* obj, const tavoro_poll_context* cx, tavoro_result_bool* out) {
    auto* self = static_cast<HandFuture*>(obj);
    ++self->polls;
    const tavoro_waker* w = cx->waker;
    switch (self->mode) {
      case Mode::Panic:
        return TAVORO_POLL_PANICKED;
      case Mode::Hang:
        // Cloned on the first poll only; a second clone would overwrite the first, which could
        // then never be dropped.
        if (!self->holding) self->held = w->vtable->clone(w->data);
        self->holding = true;
        return TAVORO_POLL_PENDING;
      case Mode::WakeDuringPoll:
        if (self->polls <= self->pendings) {
          // Wakes before pending is returned, the moment at which a driver that only starts
          // listening after the poll would miss it.
          w->vtable->wake_by_ref(w->data);
          return TAVORO_POLL_PENDING;
        }
        break;
      case Mode::Ready:
        if (self->polls <= self->pendings) {
          // The context's waker is only borrowed for the poll, so the thread gets a clone of its
          // own.
          tavoro_waker clone = w->vtable->clone(w->data);
          bool by_ref = self->polls % 2 == 0;
          // Counted before the thread starts, so teardown cannot see zero while a wake is still to
          // come.
          self->live_threads->fetch_add(1);
          std::thread([clone, by_ref, live = self->live_threads] {
            std::this_thread::sleep_for(1ms);
            if (by_ref) {
              clone.vtable->wake_by_ref(clone.data);
              // wake_by_ref leaves the clone owned by the thread, so it must be dropped; `wake`
              // below consumes it.
              clone.vtable->drop(clone.data);
            } else {
              clone.vtable->wake(clone.data);
            }
            // Comes last, once the clone is gone, because teardown counts the clones as soon as
            // this reaches zero.
            live->fetch_sub(1);
          }).detach();
          return TAVORO_POLL_PENDING;
        }
        break;
    }
    out->is_err = 0;
    out->u.ok = 1;
    return TAVORO_POLL_READY;
  }
  static void drop(void* obj) {
    auto* self = static_cast<HandFuture*>(obj);
    if (self->holding) self->held.vtable->drop(self->held.data);
    self->drops->fetch_add(1);
  }
  // Hands out `this`, so the object must stay in place until the driver has dropped the future.
  tavoro_future_bool future() { return tavoro_future_bool{this, &poll, &drop}; }
};

class FutureDriverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The threads are detached and use a counter inside this fixture, so it must not be destroyed
    // before they finish.
    while (live_threads_.load() > 0)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(live_waker_clones(), 0u);
  }

  asio::awaitable<bool> drive(HandFuture& f) {
    tavoro_result_bool r =
        co_await drive_future<tavoro_future_bool, tavoro_result_bool>([&f] { return f.future(); });
    co_return r.u.ok == 1;
  }
  bool run(HandFuture& f) { return asio::co_spawn(pool_, drive(f), asio::use_future).get(); }
  HandFuture make(HandFuture::Mode mode, int pendings = 0) {
    HandFuture f;
    f.mode = mode;
    f.pendings = pendings;
    f.drops = &drops_;
    f.live_threads = &live_threads_;
    return f;
  }

  asio::thread_pool pool_{2};
  std::atomic<int> drops_{0};
  std::atomic<int> live_threads_{0};
};

TEST_F(FutureDriverTest, PollsAgainAfterEachWakeFromAnotherThread) {
  // Five pending answers make six polls; polls 2 and 4 are woken by reference, polls 1, 3 and 5 by
  // `wake`.
  HandFuture f = make(HandFuture::Mode::Ready, 5);
  EXPECT_TRUE(run(f));
  EXPECT_EQ(f.polls, 6);
  EXPECT_EQ(drops_.load(), 1);
}

TEST_F(FutureDriverTest, AWakeDuringThePollIsNotLost) {
  HandFuture f = make(HandFuture::Mode::WakeDuringPoll, 3);
  EXPECT_TRUE(run(f));
  EXPECT_EQ(f.polls, 4);
  EXPECT_EQ(drops_.load(), 1);
}

TEST_F(FutureDriverTest, APanickedFutureIsDroppedAndEndsTheOperation) {
  HandFuture f = make(HandFuture::Mode::Panic);
  try {
    run(f);
    FAIL() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "FFI future panicked");
  }
  // A panicked future still has to be dropped, exactly once.
  EXPECT_EQ(drops_.load(), 1);
}

TEST_F(FutureDriverTest, NothingIsCalledBeforeTheFirstAwait) {
  bool started = false;
  {
    // The operation is destroyed without being awaited, so the lambda that would make the future
    // must not have run.
    auto op = drive_future<tavoro_future_bool, tavoro_result_bool>([&started] {
      started = true;
      return tavoro_future_bool{};
    });
  }
  EXPECT_FALSE(started);
}

TEST_F(FutureDriverTest, AnAbandonedFutureIsDroppedWithItsWakers) {
  using namespace asio::experimental::awaitable_operators;
  HandFuture f = make(HandFuture::Mode::Hang);
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    // The future never finishes, so the timer wins with index 1 and the driver is cancelled. The
    // operator waits for both sides to end, so the drop has happened by the time the race returns.
    auto winner = co_await (drive(f) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(asio::co_spawn(pool_, race(), asio::use_future).get());
  EXPECT_EQ(drops_.load(), 1);
  EXPECT_GE(f.polls, 1);
}

}  // namespace
}  // namespace tavoro::store_plugin
