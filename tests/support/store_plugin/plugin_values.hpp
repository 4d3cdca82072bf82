// The test plugin's side of the owned boundary values: making texts, byte strings and lists that
// the host frees through our own drop functions, taking what the host hands us, and the counts
// of everything handed out and not yet returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tavoro/store_abi/store_plugin.h"
#include "test_plugin_hooks.h"

namespace tavoro_test_plugin {

struct LiveCounts {
  std::atomic<std::uint64_t> futures{0};
  std::atomic<std::uint64_t> wakers{0};
  std::atomic<std::uint64_t> stores{0};
  std::atomic<std::uint64_t> cursors{0};
  std::atomic<std::uint64_t> sinks{0};
  std::atomic<std::uint64_t> buffers{0};
  std::atomic<std::uint64_t> next_calls{0};
  std::atomic<std::uint64_t> largest_max{0};
};

LiveCounts& live();

// Owned values made by the plugin; each counts as a buffer until the host frees it.
tavoro_text make_text(std::string s);
tavoro_bytes make_bytes(std::vector<std::uint8_t> b);
tavoro_text_list make_text_list(std::vector<std::string> items);
tavoro_backend_list make_backend_list(std::vector<tavoro_backend> items);

// Takes a value the host handed over: copies it out and frees it through its own drop.
std::string take_text(tavoro_text t);
std::vector<std::uint8_t> take_bytes(tavoro_bytes b);

// Failure results carrying `message` as their error text.
template <class R>
R failure(std::string message) {
  R r{};
  r.is_err = 1;
  if constexpr (requires { r.u.err; }) {
    r.u.err = make_text(std::move(message));
  } else {
    r.err = make_text(std::move(message));
  }
  return r;
}

}  // namespace tavoro_test_plugin
