#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/strand.hpp>

#include "tavoro/runtime/async_mutex.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/runtime/blocking.hpp"
#include "tavoro/runtime/bounded_channel.hpp"
#include "tavoro/runtime/once_cell.hpp"
#include "tavoro/runtime/oneshot.hpp"
#include "tavoro/runtime/task.hpp"
#include "tavoro/runtime/timer.hpp"
#include "tavoro/runtime/watch.hpp"

namespace tavoro::runtime {
namespace {

using namespace std::chrono_literals;

// Generous: only reached when something hangs, and then the run stops with a message.
constexpr auto kLimit = std::chrono::seconds(60);

template <class T>
T run(asio::awaitable<T> op) {
  return block_on(std::move(op), kLimit);
}
inline void run(asio::awaitable<void> op) {
  block_on(std::move(op), kLimit);
}

// Every value until the channel ends.
std::vector<int> drain(ChannelReceiver<int>& receiver) {
  return run([](ChannelReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    while (auto v = co_await rx.receive())
      values.push_back(*v);
    co_return values;
  }(receiver));
}

TEST(SpawnBlocking, GivesTheResultOrTheFailure) {
  auto ok = run(spawn_blocking([] { return 41 + 1; }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);

  auto failed = run(spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "disk on fire");
}

TEST(SpawnBlocking, IsLazyAndRunsOffTheWorkers) {
  std::atomic<bool> ran{false};
  {
    auto never = spawn_blocking([&ran] { ran = true; });
  }
  auto caller = std::this_thread::get_id();
  auto where = run(spawn_blocking([] { return std::this_thread::get_id(); }));
  EXPECT_NE(*where, caller);
  EXPECT_FALSE(ran.load());
}

TEST(SpawnBlocking, AWaitingJobDoesNotHoldUpTheNextOne) {
  // The first job waits for the second to open its gate. A pool that let the waiting job hold
  // up the next one would leave the gate shut until the first job gives up waiting.
  std::promise<void> gate;
  std::promise<bool> first_saw_open;
  auto first_outcome = first_saw_open.get_future();
  submit_blocking([opened = gate.get_future(), &first_saw_open] {
    first_saw_open.set_value(opened.wait_for(kLimit) == std::future_status::ready);
  });
  auto second = run(spawn_blocking([&gate] {
    gate.set_value();
    return true;
  }));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(first_outcome.get());
}

// After a burst has left many threads idle, jobs that come one at a time keep going to the thread
// that slept last, not around all of them: its caches and allocator arena are the warm ones.
TEST(BlockingPool, JobsOneAtATimeAfterABurstStayOnOneThread) {
  constexpr int kBurst = 16;
  auto all_in = std::make_shared<std::latch>(kBurst);
  auto all_out = std::make_shared<std::latch>(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    submit_blocking([all_in, all_out] {
      all_in->arrive_and_wait();
      all_out->count_down();
    });
  }
  all_out->wait();
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    // Longer than a thread watches the queue, so each job finds the pool asleep.
    std::this_thread::sleep_for(2ms);
    std::promise<std::thread::id> ran_on;
    auto id = ran_on.get_future();
    submit_blocking(
        [ran_on = std::move(ran_on)]() mutable { ran_on.set_value(std::this_thread::get_id()); });
    threads.insert(id.get());
  }
  // Woken in turn, the burst's threads would each have taken some.
  EXPECT_LE(threads.size(), 3u);
}

// A quick job is handed back to the worker that watched it; a slow one is posted back after the
// worker gave up watching. Either way the coroutine resumes on its own executor.
TEST(SpawnBlocking, QuickAndSlowJobsResumeOnTheWorkers) {
  for (auto pause : {0us, 20us, 5000us}) {
    SCOPED_TRACE(pause.count());
    auto ok = run([](std::chrono::microseconds p) -> asio::awaitable<std::pair<int, bool>> {
      auto job = [p] {
        std::this_thread::sleep_for(p);
        return 7;
      };
      auto result = co_await spawn_blocking(job);
      co_return std::pair{*result, executor().running_in_this_thread()};
    }(pause));
    EXPECT_EQ(ok, std::pair(7, true));
    auto failed = run([](std::chrono::microseconds p) -> asio::awaitable<BlockingResult<int>> {
      co_return co_await spawn_blocking([p]() -> int {
        std::this_thread::sleep_for(p);
        throw std::runtime_error("late");
      });
    }(pause));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "late");
  }
}

// Many tasks at once, with jobs on both sides of the watching window, each get their own result.
TEST(SpawnBlocking, ConcurrentCallersGetTheirOwnResults) {
  constexpr int kCallers = 6;
  constexpr int kCalls = 150;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &wrong] {
      run([](int caller, std::atomic<int>& bad) -> asio::awaitable<void> {
        for (int i = 0; i < kCalls; ++i) {
          const int expected = caller * kCalls + i;
          auto job = [expected] {
            if (expected % 3 == 0)
              std::this_thread::sleep_for(std::chrono::microseconds(expected % 80));
            return expected;
          };
          auto got = co_await spawn_blocking(job);
          if (!got || *got != expected) ++bad;
        }
      }(c, wrong));
    });
  }
  for (auto& t : callers)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Threads of an idle pool and idle workers watch for work only briefly, then sleep.
// Aborting the awaiting task reaches the closure through its cancellation callback; without
// the callback the closure below would spin for good. A finished call leaves no callback behind.
TEST(SpawnBlocking, CancellingTheAwaiterCallsTheCancellationCallback) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> started;
  auto job_started = started.get_future();
  std::atomic<bool> job_ended{false};
  auto task = spawn([](auto flag, std::promise<void> on_start,
                       std::atomic<bool>& ended) -> asio::awaitable<void> {
    auto job = [flag, on_start = std::move(on_start), &ended]() mutable {
      on_start.set_value();
      while (!flag->load())
        std::this_thread::yield();
      ended = true;
    };
    auto raise = [flag] { *flag = true; };
    co_await spawn_blocking_cancellable(std::move(job), std::move(raise));
  }(stop, std::move(started), job_ended));
  ASSERT_EQ(job_started.wait_for(kLimit), std::future_status::ready);
  task.abort();
  run(task.join());
  EXPECT_TRUE(job_ended.load());

  int calls = 0;
  auto done = run([](int& count) -> asio::awaitable<int> {
    auto result = co_await spawn_blocking_cancellable([] { return 5; }, [&count] { ++count; });
    co_return *result;
  }(calls));
  EXPECT_EQ(done, 5);
  EXPECT_EQ(calls, 0);
}

TEST(SpawnBlocking, AnIdleRuntimeUsesNoProcessorTime) {
  run([]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i)
      co_await spawn_blocking([] { return 0; });
  }());
  auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = cpu_now();
  std::this_thread::sleep_for(300ms);
  // A thread that kept spinning would have used the whole 300 ms.
  EXPECT_LT(cpu_now() - before, 100ms);
}

TEST(BoundedChannel, HoldsExactlyItsCapacityThenEndsAfterTheLastValue) {
  auto [sender, receiver] = make_bounded_channel<int>(64);
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(sender.try_send(i)) << i;
  EXPECT_FALSE(sender.try_send(64));
  { auto gone = std::move(sender); }  // the end marker has to wait for room

  std::vector<int> got = drain(receiver);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 63);
  EXPECT_FALSE(run(receiver.receive()).has_value());
}

TEST(BoundedChannel, EndsOnlyWhenEverySenderIsGone) {
  auto [first, receiver] = make_bounded_channel<std::string>(4);
  auto second = first;
  { auto gone = std::move(first); }
  ASSERT_TRUE(second.try_send("late"));
  { auto gone = std::move(second); }
  EXPECT_EQ(run(receiver.receive()), std::optional<std::string>("late"));
  EXPECT_EQ(run(receiver.receive()), std::nullopt);
}

TEST(BoundedChannel, DroppingTheReceiverReleasesABlockedSender) {
  auto [sender, receiver] = make_bounded_channel<int>(1);
  ASSERT_TRUE(sender.try_send(1));
  std::promise<bool> result;
  auto blocked = result.get_future();
  submit_blocking([&sender, &result] { result.set_value(sender.send_blocking(2)); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(run(sender.send(3)));
}

TEST(BoundedChannel, BlockingSendsArriveInOrder) {
  auto [sender, receiver] = make_bounded_channel<int>(2);
  submit_blocking([tx = std::move(sender)]() mutable {
    for (int i = 0; i < 100; ++i)
      tx.send_blocking(i);
  });
  std::vector<int> got = drain(receiver);
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(got[i], i);
}

TEST(Oneshot, DeliversTheValueOrTheSendersDeparture) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_TRUE(tx.send("v"));
  EXPECT_EQ(run(rx.receive()), std::optional<std::string>("v"));

  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(tx2); }
  EXPECT_EQ(run(rx2.receive()), std::nullopt);

  auto [tx3, rx3] = make_oneshot<int>();
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3.send(1));
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheSendersDeparture) {
  auto [tx, rx] = make_watch<int>(0);
  auto waiter = spawn([](WatchReceiver<int> r) -> asio::awaitable<void> {
    auto reached = co_await r.wait_for([](int v) { return v >= 3; });
    if (reached != std::optional<int>(3)) throw std::runtime_error("wrong value");
  }(rx));
  for (int i = 1; i <= 3; ++i)
    tx.send(i);
  EXPECT_EQ(run(waiter.join()).kind, TaskOutcome::Kind::Completed);

  auto late = tx.subscribe();
  EXPECT_EQ(late.borrow(), 3);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(run(late.changed()));
  EXPECT_TRUE(run(rx.changed()));  // rx itself never looked at 1..3
}

TEST(AsyncMutex, KeepsOutOtherTasksAcrossSuspensions) {
  AsyncMutex mutex;
  int inside = 0;
  int most_inside = 0;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn([](AsyncMutex& m, int& in, int& most) -> asio::awaitable<void> {
      for (int round = 0; round < 5; ++round) {
        auto guard = co_await m.lock();
        most = std::max(most, ++in);
        co_await sleep_for(100us);
        --in;
      }
    }(mutex, inside, most_inside)));
  }
  for (auto& t : tasks)
    EXPECT_EQ(run(t.join()).kind, TaskOutcome::Kind::Completed);
  EXPECT_EQ(most_inside, 1);
}

TEST(OnceCell, InitialisesOnceAndRetriesAfterAFailure) {
  OnceCell<int> cell;
  std::atomic<int> calls{0};
  auto failing = [&calls]() -> asio::awaitable<std::expected<int, std::string>> {
    ++calls;
    co_return std::unexpected(std::string("not yet"));
  };
  EXPECT_EQ(run(cell.get_or_try_init(failing)).error(), "not yet");
  EXPECT_FALSE(cell.get().has_value());

  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn([](OnceCell<int>& c, std::atomic<int>& n) -> asio::awaitable<void> {
      int v = co_await c.get_or_init([&n]() -> asio::awaitable<int> {
        ++n;
        co_await sleep_for(1ms);
        co_return 7;
      });
      if (v != 7) throw std::runtime_error("wrong value");
    }(cell, calls)));
  }
  for (auto& t : tasks)
    EXPECT_EQ(run(t.join()).kind, TaskOutcome::Kind::Completed);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(cell.get(), std::optional<int>(7));
}

TEST(Task, AbortStopsAWaitingTaskAndFailuresAreReported) {
  auto sleeper = spawn([]() -> asio::awaitable<void> { co_await sleep_for(1h); }());
  sleeper.abort();
  EXPECT_EQ(run(sleeper.join()).kind, TaskOutcome::Kind::Aborted);
  EXPECT_TRUE(sleeper.finished());

  auto failing = spawn([]() -> asio::awaitable<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
  }());
  auto outcome = run(failing.join());
  EXPECT_EQ(outcome.kind, TaskOutcome::Kind::Failed);
  EXPECT_EQ(outcome.message, "boom");
}

// Every resumption of a task on its own thread, whatever resumes it (a timer, a race of a timer
// against an operation, a value sent from another thread), runs on that one thread; aborting it
// works as for any task, and one that ends reports it.
TEST(Task, ATaskOnItsOwnThreadIsResumedOnlyThere) {
  auto [wake, wake_receiver] = make_watch(0);
  auto body = [](WatchReceiver<int> woken, std::shared_ptr<std::set<std::thread::id>> seen,
                 std::shared_ptr<std::promise<void>> waiting) -> asio::awaitable<void> {
    seen->insert(std::this_thread::get_id());
    for (int i = 0; i < 20; ++i) {
      co_await sleep_for(std::chrono::microseconds(i % 3));
      seen->insert(std::this_thread::get_id());
      auto quick = []() -> asio::awaitable<int> { co_return 1; };
      co_await with_timeout(1h, quick());
      seen->insert(std::this_thread::get_id());
    }
    co_await woken.wait_for([](int value) { return value == 1; });
    seen->insert(std::this_thread::get_id());
    waiting->set_value();
    co_await sleep_for(1h);
  };
  auto seen = std::make_shared<std::set<std::thread::id>>();
  auto waiting = std::make_shared<std::promise<void>>();
  auto waited = waiting->get_future();
  auto task = spawn_on_own_thread(body(std::move(wake_receiver), seen, waiting));
  wake.send(1);
  waited.wait();
  task.abort();
  EXPECT_EQ(run(task.join()).kind, TaskOutcome::Kind::Aborted);
  EXPECT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->count(std::this_thread::get_id()), 0u);

  auto failing = spawn_on_own_thread([]() -> asio::awaitable<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
  }());
  EXPECT_EQ(run(failing.join()).message, "boom");
  failing.abort();  // after the end: nothing to stop, and nothing goes wrong
}

// Operations under block_on race timers and branches whose cancellation signals are safe only
// on one strand, as tasks started by spawn are.
TEST(BlockOn, RunsTheOperationOnAStrandOfItsOwn) {
  auto on_strand = []() -> asio::awaitable<bool> {
    auto here = co_await asio::this_coro::executor;
    auto* strand = here.target<asio::strand<Executor>>();
    co_return strand != nullptr && strand->running_in_this_thread();
  };
  EXPECT_TRUE(run(on_strand()));
  // Many short races of a result against a timer, each settling one side's cancellation.
  for (int i = 0; i < 200; ++i) {
    auto quick = []() -> asio::awaitable<int> { co_return 1; };
    EXPECT_EQ(run(with_timeout(std::chrono::microseconds(i % 3), quick())).value_or(1), 1);
  }
}

TEST(Timer, WithTimeoutGivesTheResultOrNone) {
  auto quick = []() -> asio::awaitable<int> { co_return 5; };
  EXPECT_EQ(run(with_timeout(1h, quick())), std::optional<int>(5));
  auto slow = []() -> asio::awaitable<int> {
    co_await sleep_for(1h);
    co_return 6;
  };
  EXPECT_EQ(run(with_timeout(1ms, slow())), std::nullopt);
}

}  // namespace
}  // namespace tavoro::runtime
