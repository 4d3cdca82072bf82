// Work over consecutive ranges of a large input, the ranges run side by side on threads of their
// own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <future>
#include <vector>

namespace tavoro::db {

// Bounds of consecutive ranges covering [0, n), for work side by side: one range per `least`
// items (32Ki by default), at most four. Each range but the first starts where start_ok(at)
// holds, at or after its even share.
template <class StartOk>
std::vector<std::size_t> split_bounds(std::size_t n, StartOk&& start_ok,
                                      std::size_t least = std::size_t{1} << 15) {
  constexpr std::size_t kMost = 4;
  std::size_t parts = std::clamp<std::size_t>(n / least, 1, kMost);
  std::vector<std::size_t> bounds = {0};
  for (std::size_t p = 1; p < parts; ++p) {
    std::size_t at = std::max(bounds.back(), n * p / parts);
    while (at < n && !start_ok(at))
      ++at;
    bounds.push_back(at);
  }
  bounds.push_back(n);
  return bounds;
}

// Calls fn(p, bounds[p], bounds[p + 1]) for each range p, all but the last on threads of their
// own, and returns when all are done. The first exception thrown by a range is rethrown once
// every range has finished.
template <class Fn>
void run_ranges(const std::vector<std::size_t>& bounds, Fn&& fn) {
  std::size_t last = bounds.size() - 2;
  std::vector<std::future<void>> others;
  for (std::size_t p = 0; p < last; ++p)
    others.push_back(std::async(std::launch::async, [&, p] { fn(p, bounds[p], bounds[p + 1]); }));
  std::exception_ptr failed;
  try {
    fn(last, bounds[last], bounds[last + 1]);
  } catch (...) {
    failed = std::current_exception();
  }
  for (auto& other : others) {
    try {
      other.get();
    } catch (...) {
      if (failed == nullptr) failed = std::current_exception();
    }
  }
  if (failed != nullptr) std::rethrow_exception(failed);
}

}  // namespace tavoro::db
