// The text form of a typed value, as the str builtin concatenates it.
#pragma once

#include <string>

#include "tavoro/core/datom_value.hpp"

namespace tavoro::query {

// The text of `value`: true/false; Long and Instant in signed decimal; a Double as its shortest
// round-trip digits in plain positional notation without exponent or trailing ".0" (1, 0.1,
// 0.00000015, -0, NaN, inf, -inf); a Uuid as 32 lower-case hexadecimal digits; a Keyword as ":kw"
// and its interned id; a Str as itself; Bytes as "[0a, ff]"; a Ref as its unsigned id; a sealed
// value as "#tavoro/redacted". Never fails.
[[nodiscard]] std::string value_to_str(const core::DatomValue& value);
// The same, appended to `out`.
void append_value_str(const core::DatomValue& value, std::string& out);

}  // namespace tavoro::query
