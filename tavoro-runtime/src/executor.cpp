#include "tavoro/runtime/executor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "spin_wait.hpp"
#include "tavoro/runtime/forked_child.hpp"

namespace tavoro::runtime {
namespace {

// Enough to stop a runaway caller from exhausting the process; far more than any sane load.
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);
// A thread that has just finished a job watches the queue this long before it sleeps. Jobs often
// come in quick succession from one task (read, await, read again), and waking a sleeping thread
// costs more than the whole of a short job; a few microseconds of watching cost far less.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);
// At most this many threads watch at once, so that an idle pool costs at most a couple of cores
// for kSpinBeforeSleep after its last job, and nothing after that.
constexpr std::size_t kMaxSpinningThreads = 2;

class BlockingPool {
 public:
  void submit(BlockingJob job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    // Every queued job gets a thread of its own: a job that blocks for long (a listing waiting
    // for its reader) must not hold up the jobs behind it.
    const std::size_t available =
        spinning_ + sleeping_ + returning_.load(std::memory_order_relaxed);
    if (jobs_.size() > available && threads_ < kMaxBlockingThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else if (jobs_.size() > spinning_ + returning_.load(std::memory_order_relaxed) &&
               !sleepers_.empty()) {
      // Watching and returning threads take jobs without being woken; wake a sleeper only for
      // the rest. The one that went to sleep last: its caches and its allocator arena are the
      // warmest, and the threads a burst left behind stay asleep until they expire.
      Sleeper* sleeper = sleepers_.back();
      sleepers_.pop_back();
      sleeper->woken = true;
      sleeper->wake.notify_one();  // under the lock: the sleeper cannot leave before this
    }
  }

  std::size_t thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty() && !spin_for_job(lock) && !sleep_for_job(lock)) {
        --threads_;
        return;
      }
      BlockingJob job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      lock.unlock();
      job();
      // From here this thread is as good as idle: it will look at the queue before it waits.
      returning_.fetch_add(1, std::memory_order_relaxed);
      job = nullptr;  // release what the job captured before taking the lock again
      lock.lock();
      returning_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  // Watches the queue without the lock for a short while; true with the lock held and a job
  // queued, false with the lock held and none.
  bool spin_for_job(std::unique_lock<std::mutex>& lock) {
    if (spinning_ >= kMaxSpinningThreads) return false;
    ++spinning_;
    bool found = false;
    while (!found) {
      lock.unlock();
      bool seen = detail::spin_until(
          [this] { return queued_.load(std::memory_order_acquire) != 0; }, kSpinBeforeSleep);
      lock.lock();
      found = !jobs_.empty();
      // Seen but taken by another thread first: watch on, the deadline starts afresh. Rare, and
      // each round needs a new job to have been queued, so this cannot go on while idle.
      if (!seen) break;
    }
    --spinning_;
    return found;
  }

  // A sleeping thread, on its own stack, listed in sleepers_ until it is woken or expires.
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;  // GUARDED_BY(mutex_)
  };

  // Sleeps until woken for a job; false when none came within the idle lifetime. A thread woken
  // for a job that a watching thread took first goes back to sleep, on the same deadline.
  bool sleep_for_job(std::unique_lock<std::mutex>& lock) {
    const auto deadline = std::chrono::steady_clock::now() + kIdleThreadLifetime;
    Sleeper me;
    ++sleeping_;
    bool expired = false;
    while (jobs_.empty() && !expired) {
      me.woken = false;
      sleepers_.push_back(&me);
      expired = !me.wake.wait_until(lock, deadline, [&me] { return me.woken; });
      if (expired) std::erase(sleepers_, &me);
    }
    --sleeping_;
    return !jobs_.empty();
  }

  std::mutex mutex_;
  std::deque<BlockingJob> jobs_;  // GUARDED_BY(mutex_)
  // Threads asleep in sleep_for_job, the one that went to sleep last at the back.
  std::vector<Sleeper*> sleepers_;  // GUARDED_BY(mutex_)
  // The length of jobs_, readable without the lock by watching threads; written under it.
  std::atomic<std::size_t> queued_{0};
  // Threads between the end of a job and taking the lock again; raised without the lock, lowered
  // under it, so a submitter holding the lock that counts a thread here can rely on it coming
  // back to the queue.
  std::atomic<std::size_t> returning_{0};
  std::size_t spinning_ = 0;  // GUARDED_BY(mutex_)
  std::size_t sleeping_ = 0;  // GUARDED_BY(mutex_)
  std::size_t threads_ = 0;   // GUARDED_BY(mutex_)
};

// Deliberately leaked: the runtime outlives every static object that might still post to it
// during exit.
asio::thread_pool& worker_pool() {
  static asio::thread_pool* pool = [] {
    note_threads_starting();
    return new asio::thread_pool(std::max<std::size_t>(1, std::thread::hardware_concurrency()));
  }();
  return *pool;
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = [] {
    note_threads_starting();
    return new BlockingPool();
  }();
  return *pool;
}

}  // namespace

Executor executor() {
  return worker_pool().get_executor();
}

void submit_blocking(BlockingJob job) {
  blocking_pool().submit(std::move(job));
}

std::size_t blocking_thread_count() {
  return blocking_pool().thread_count();
}

}  // namespace tavoro::runtime
