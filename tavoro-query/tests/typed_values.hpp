// Short builders of typed values for the tables of the builtin and aggregate tests.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "tavoro/core/datom_value.hpp"

namespace tavoro::query::testing {

using core::DatomValue;

// The lower bound comes from numeric_limits because -9223372036854775808 is not one literal in
// C++: it negates 9223372036854775808, which does not fit the signed type.
inline constexpr std::int64_t kMaxLong = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMinLong = std::numeric_limits<std::int64_t>::min();

inline DatomValue L(std::int64_t n) {
  return DatomValue::long_value(n);
}
inline DatomValue D(double d) {
  return DatomValue::double_value(d);
}
inline DatomValue S(std::string_view s) {
  return DatomValue::str(s);
}
inline DatomValue B(bool b) {
  return DatomValue::boolean(b);
}
inline DatomValue I(std::int64_t ms) {
  return DatomValue::instant(ms);
}
inline DatomValue R(std::uint64_t id) {
  return DatomValue::ref(core::EntityId{id});
}
inline DatomValue K(std::uint64_t id) {
  return DatomValue::keyword(id);
}
// The high half comes first: U(1, 0xab) prints as sixteen digits ending in 1, then sixteen ending
// in ab.
inline DatomValue U(std::uint64_t hi, std::uint64_t lo) {
  return DatomValue::uuid(core::Uuid128{hi, lo});
}
// A literal converts up to its first zero byte, so bytes containing zero need a string_view with
// an explicit length.
inline DatomValue X(std::string_view bytes) {
  return DatomValue::bytes(bytes);
}
// A sealed string of protection class `class_id`.
inline DatomValue Sealed(std::uint64_t class_id) {
  // Everything but the class is fixed, so two results differ only in `class_id`.
  return DatomValue::sealed(
      core::Sealed{core::EntityId{class_id}, 1, core::ValueType::Str, core::SharedBytes("xy")});
}

}  // namespace tavoro::query::testing
