// Value types: the type of an attribute's values and of the value inside a sealed value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavoro::core {

// The code is stored in schemas, sealed values and both binary forms; it also equals the
// variant index of the matching DatomValue.
enum class ValueType : std::uint8_t {
  Bool = 0,
  Long = 1,
  Double = 2,
  Instant = 3,
  Uuid = 4,
  Keyword = 5,
  Str = 6,
  Bytes = 7,
  Ref = 8,
};

inline constexpr std::uint8_t kValueTypeCount = 9;

// The type of a code read from input; absent for codes 9 and above.
[[nodiscard]] constexpr std::optional<ValueType> value_type_from_code(std::uint8_t code) noexcept {
  if (code >= kValueTypeCount) return std::nullopt;
  return static_cast<ValueType>(code);
}

// The variant name ("Str"): the debug form.
[[nodiscard]] std::string_view value_type_name(ValueType type) noexcept;
// The name in the keyword namespace db.type ("string").
[[nodiscard]] std::string_view value_type_db_name(ValueType type) noexcept;
// The type whose db.type name is exactly `name` (case-sensitive); absent otherwise.
[[nodiscard]] std::optional<ValueType> value_type_from_db_name(std::string_view name) noexcept;

}  // namespace tavoro::core
