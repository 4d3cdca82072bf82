/*
 * Translates value types to display and database names by using the enum's number as a table
 * index.
 */
#include "tavoro/core/value_type.hpp"

#include <array>

namespace tavoro::core {

namespace {

// Entry order must match the ValueType codes in both tables.
constexpr std::array<std::string_view, kValueTypeCount> kNames = {
    "Bool", "Long", "Double", "Instant", "Uuid", "Keyword", "Str", "Bytes", "Ref"};
constexpr std::array<std::string_view, kValueTypeCount> kDbNames = {
    "boolean", "long", "double", "instant", "uuid", "keyword", "string", "bytes", "ref"};

}  // namespace

std::string_view value_type_name(ValueType type) noexcept {
  // The index is unchecked, so `type` must be a real enumerator.
  return kNames[static_cast<std::uint8_t>(type)];
}

std::string_view value_type_db_name(ValueType type) noexcept {
  return kDbNames[static_cast<std::uint8_t>(type)];
}

std::optional<ValueType> value_type_from_db_name(std::string_view name) noexcept {
  for (std::uint8_t code = 0; code < kValueTypeCount; ++code) {
    // Matching is exact and case-sensitive: "string" is found, "Str" is not.
    if (kDbNames[code] == name) return static_cast<ValueType>(code);
  }
  return std::nullopt;
}

}  // namespace tavoro::core
