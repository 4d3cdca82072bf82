/*
 * Converts configured durations to chrono values without overflow and builds a minimal
 * one-endpoint configuration.
 */
#include "tavoro/peer/peer_config.hpp"

#include <limits>
#include <utility>

namespace tavoro::peer {

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
  using Rep = std::chrono::nanoseconds::rep;
  // The spare second leaves room for nanos below one second: 9223372035 s plus 999999999 ns still
  // fits in 64 bits.
  constexpr auto kMaxSeconds =
      static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / 1'000'000'000 - 1);
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<Rep>(seconds)) +
         std::chrono::nanoseconds(static_cast<Rep>(nanos));
}

PeerConfig single_endpoint_config(std::string endpoint, std::string database) {
  PeerConfig config;
  config.endpoints.push_back(std::move(endpoint));
  config.database = std::move(database);
  return config;
}

}  // namespace tavoro::peer
