// Message templates and the error-value pattern shared by every layer.
//
// Failures are values: an operation returns std::expected<T, XxxError>. Every error struct has
// one shape: a `kind` field (an enum whose numeric values are stable tags), the plain fields its
// messages need (fields the kind does not name stay empty), named constructors, and one
// `message()` that renders the fixed text of the kind. So a boundary can map any error by its
// `kind` alone. Outer layers wrap inner errors (holding the inner error as a field) and render the
// inner message unchanged inside their own template. See WireError in wire_error.hpp for the
// model.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tavoro::core {

// Renders a "{}" message template. A thin name over fmt::format so that every fixed message of
// the system goes through one door.
template <class... Args>
[[nodiscard]] std::string render_message(fmt::format_string<Args...> text, Args&&... args) {
  return fmt::format(text, std::forward<Args>(args)...);
}

// A byte as messages show it: lower-case hexadecimal, "0x" prefix, no padding (0x7, 0x0, 0xff).
[[nodiscard]] inline std::string hex_byte(std::uint8_t byte) {
  return fmt::format("{:#x}", byte);
}

}  // namespace tavoro::core
