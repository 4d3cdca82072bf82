#include "tavoro/runtime/forked_child.hpp"

#include <pthread.h>

#include <atomic>

namespace tavoro::runtime {
namespace {

std::atomic<bool> forked{false};

// Runs in the child right after fork(), before anything else there. It only raises a flag: a
// child forked from a threaded process may call nothing that could wait on a lock.
void on_fork_child() {
  forked.store(true, std::memory_order_relaxed);
}

void register_fork_handler() {
  pthread_atfork(nullptr, nullptr, &on_fork_child);
}

// pthread_once rather than a C++ once: a child forked while another thread registers finds the
// registration either done (fork() and pthread_atfork() exclude each other) or not begun, and
// its own later call runs it afresh instead of waiting for a thread it does not have.
pthread_once_t registration = PTHREAD_ONCE_INIT;

}  // namespace

void note_threads_starting() noexcept {
  // The registration is inherited by children, so grandchildren are marked too (they also
  // inherit the raised flag).
  pthread_once(&registration, &register_fork_handler);
}

bool forked_after_start() noexcept {
  return forked.load(std::memory_order_relaxed);
}

}  // namespace tavoro::runtime
