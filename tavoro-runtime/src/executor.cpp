#include "tavoro/runtime/executor.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavoro::runtime {
namespace {

// Enough to stop a runaway caller from exhausting the process; far more than any sane load.
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr auto kIdleThreadLifetime = std::chrono::seconds(10);

class BlockingPool {
 public:
  void submit(BlockingJob job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Every queued job gets a thread of its own: a job that blocks for long (a listing waiting
    // for its reader) must not hold up the jobs behind it.
    if (jobs_.size() > idle_ && threads_ < kMaxBlockingThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      wake_.notify_one();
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
      ++idle_;
      bool got_job = wake_.wait_for(lock, kIdleThreadLifetime, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got_job) {
        --threads_;
        return;
      }
      BlockingJob job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job captured before taking the lock again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<BlockingJob> jobs_;  // GUARDED_BY(mutex_)
  std::size_t idle_ = 0;          // GUARDED_BY(mutex_)
  std::size_t threads_ = 0;       // GUARDED_BY(mutex_)
};

// Deliberately leaked: the runtime outlives every static object that might still post to it
// during exit.
asio::thread_pool& worker_pool() {
  static asio::thread_pool* pool =
      new asio::thread_pool(std::max<std::size_t>(1, std::thread::hardware_concurrency()));
  return *pool;
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool();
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
