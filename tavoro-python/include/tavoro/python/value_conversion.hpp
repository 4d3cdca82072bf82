// Conversion of values between Python objects and EDN values. Every function runs on the calling
// thread with the interpreter lock held and reports failure as a Python exception: a null or
// empty result with the exception set.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/core/edn.hpp"

namespace tavoro::python {

// The EDN value of `object`. None, bool, ints within 64 bits (and objects with __index__),
// float, str and bytes first; then the package's Keyword, Symbol, EntityId, EdnList and Tagged,
// datetime and UUID; then dict, list, tuple, set and frozenset (subclasses included); anything
// else is a TypeError "unsupported Tavoro boundary value: {type's __qualname__}". Values nested
// deeper than the wire form carries raise the DecodeError that decoding them would give.
[[nodiscard]] std::optional<core::EdnValue> python_to_edn(PyObject* object);

// python_to_edn, then one trip through the wire codec; the decoded value is the result. A value
// that does not decode raises DecodeError of tavoro.errors with the codec's text. (python_to_edn
// already gives values in their decoded form and refuses the only ones that would not decode,
// with that error, so the trip itself is left out.)
[[nodiscard]] std::optional<core::EdnValue> python_to_edn_normalized(PyObject* object);

// python_to_edn_normalized of each item of `tuple` (a tuple or subclass), in order. On the first
// failure returns false with its exception set.
[[nodiscard]] bool collect_normalized_tuple(PyObject* tuple, std::vector<core::EdnValue>& out);

// A Set of the converted items of a set or frozenset: sorted, each duplicate dropped.
[[nodiscard]] std::optional<core::EdnValue> python_set_to_edn(PyObject* set);

// A new reference to the Python object for `value`, or null with the exception set.
[[nodiscard]] PyObject* edn_to_python(const core::EdnValue& value);

// edn_to_python as if `value` had been decoded: map entries visited in key order (a stable
// sort: equal keys in stored order) and set items sorted with each duplicate dropped. Texts and
// keywords are taken as they stand.
[[nodiscard]] PyObject* edn_to_python_in_decoded_order(const core::EdnValue& value);

// edn_to_python of what one trip through the wire codec makes of `value` (a failure raises
// ValueError with the codec's text). Values that the trip would only put in order are converted
// without it, by edn_to_python_in_decoded_order.
[[nodiscard]] PyObject* edn_to_python_normalized(const core::EdnValue& value);

// An aware UTC datetime for `millis` milliseconds since the Unix epoch, exact to the millisecond;
// null with the datetime module's exception when it is out of its range.
[[nodiscard]] PyObject* unix_millis_to_datetime(std::int64_t millis);

// Two lower-case hex digits per byte, high nibble first.
[[nodiscard]] std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// The bytes that `text` spells, two hex digits (either case) a byte; on failure the text of the
// ValueError: "byte value has odd-length hex" or "byte value contains invalid hex".
[[nodiscard]] bool hex_to_bytes(std::string_view text, std::vector<std::uint8_t>& out,
                                const char*& error);

}  // namespace tavoro::python
