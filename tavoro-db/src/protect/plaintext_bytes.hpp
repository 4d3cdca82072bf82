// Byte views and wiping shared by sealing and unsealing.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavoro::db::protect {

[[nodiscard]] inline std::span<const std::uint8_t> byte_span(std::string_view bytes) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Plaintexts are as secret as the values they hold: wipe them before their memory is reused.
inline void wipe(std::string& bytes) noexcept {
  explicit_bzero(bytes.data(), bytes.size());
}
inline void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace tavoro::db::protect
