#include "tavoro/runtime/blocking.hpp"

#include <chrono>
#include <system_error>

#include "spin_wait.hpp"

namespace tavoro::runtime::detail {
namespace {

// How long a worker watches a blocking job before it gives its thread back: enough for a read
// and hash of a cached segment, and about what parking the coroutine and waking a worker for it
// would cost, so that a job that takes longer wastes at most as much again.
constexpr auto kWatchLimit = std::chrono::microseconds(30);

}  // namespace

bool Handoff::watch_job() noexcept {
  if (spin_until([this] { return state_.load(std::memory_order_acquire) == kFinished; },
                 kWatchLimit)) {
    return true;
  }
  return state_.exchange(kGivenUp, std::memory_order_acq_rel) == kFinished;
}

std::string describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace tavoro::runtime::detail
