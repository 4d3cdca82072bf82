#include "shared_sections.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "runtime_lock.hpp"
#include "tavoro/runtime/executor.hpp"

namespace tavoro::python {
namespace {

using Job = std::move_only_function<void(bool)>;

class SectionQueue {
 public:
  // `here`: a drain that this push starts runs on the calling thread before push returns,
  // instead of on a pool thread of its own.
  void push(Job job, bool here) {
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(std::move(job));
      if (draining_) return;
      draining_ = true;
    }
    if (here) {
      drain();
    } else {
      runtime::submit_blocking([this] { drain(); });
    }
  }

 private:
  void drain() {
    std::vector<Job> batch;
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (pending_.empty()) {
          draining_ = false;
          return;
        }
        std::swap(batch, pending_);
      }
      {
        RuntimeLock lock;
        const bool held = static_cast<bool>(lock);
        for (Job& job : batch)
          job(held);
      }
      // The jobs gave up their Python references inside the section; what they still hold (a
      // result's C++ values, possibly large) is freed without the lock.
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::vector<Job> pending_;  // GUARDED_BY(mutex_)
  // A drain is queued or running; it takes every job pushed until it clears this.
  bool draining_ = false;  // GUARDED_BY(mutex_)
};

SectionQueue& section_queue() {
  // Never destroyed: pool threads may still drain while the process exits.
  static auto* queue = new SectionQueue();
  return *queue;
}

}  // namespace

void run_in_shared_section(std::move_only_function<void(bool held)> job) {
  section_queue().push(std::move(job), /*here=*/false);
}

void run_in_shared_section_here(std::move_only_function<void(bool held)> job) {
  section_queue().push(std::move(job), /*here=*/true);
}

}  // namespace tavoro::python
