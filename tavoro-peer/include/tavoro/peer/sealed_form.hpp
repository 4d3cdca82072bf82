// The sealed text form: how a sealed value travels inside transaction data, as the tagged EDN
// value #tavoro/sealed {:body "<hex>", :class <Long>, :epoch <Long>, :vtype :db.type/<name>}.
// The transactor stores it as an ordinary tagged value; a lookup ref may carry one back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tavoro/core/coding.hpp"
#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/edn.hpp"

namespace tavoro::peer {

// The tag of a sealed text form.
inline constexpr std::string_view kSealedTag = "tavoro/sealed";

// True for a tagged value whose tag is exactly kSealedTag (its content is not examined).
[[nodiscard]] bool is_sealed_form(const core::EdnValue& value) noexcept;

// The sealed text form of `sealed`: the body as lower-case hex, two digits a byte; a class id
// above 2^63-1 written as 2^63-1; the entries in key order (body, class, epoch, vtype). Never
// fails.
[[nodiscard]] core::EdnValue build_sealed_value(const core::Sealed& sealed);

// The sealed value that the map of a sealed text form describes: :class a Long >= 0, :epoch a
// Long in [0, 2^32), :vtype a keyword whose name is a value-type name (its namespace is not
// examined), :body a Str or #bytes Str of hex digits. Other keys are ignored. Nothing when a key
// is missing, fails its rule, or `map` is not a map.
[[nodiscard]] std::optional<core::Sealed> parse_sealed_value(const core::EdnValue& map);

// Hex bodies and #bytes values are read with the shared hex decoder: nothing for an odd length or
// a pair that is not hex.
using core::decode_hex;

}  // namespace tavoro::peer
