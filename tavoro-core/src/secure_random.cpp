/*
 * Fills a caller's buffer from the kernel's getrandom, looping because one call may deliver fewer
 * bytes than requested.
 */
#include "tavoro/core/secure_random.hpp"

#include <string.h>  // explicit_bzero
#include <sys/random.h>

#include <cerrno>

namespace tavoro::core {

std::expected<void, CryptoError> fill_random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Wipes any partial fill before reporting failure; an EINTR interruption just retries.
      explicit_bzero(out.data(), out.size());
      return std::unexpected(CryptoError::randomness_unavailable());
    }
  }
  return {};
}

}  // namespace tavoro::core
