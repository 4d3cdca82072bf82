// Reading the `view` and `index` arguments of the database methods.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

namespace tavoro::python {

enum class ViewKind : std::uint8_t { Current, AsOf, Since, History, AsOfInstant, SinceInstant };

// The view a database method was asked to read through.
struct ViewRequest {
  ViewKind kind = ViewKind::Current;
  std::uint64_t basis_t = 0;     // AsOf, Since
  std::int64_t unix_millis = 0;  // AsOfInstant, SinceInstant
};

// Reads `kind` (a text) and `value` of the view object, both required for every kind, and
// converts `value` as the kind needs. Failures: the AttributeError of a missing attribute, a
// TypeError or OverflowError of a conversion, ValueError "unknown database view: {kind}".
[[nodiscard]] std::optional<ViewRequest> parse_view_request(PyObject* view);

// The index number 0 to 3 that `index` names ("eavt", "aevt", "avet", "vaet"), read from its
// attribute `value` when it has one, else from the object itself; anything else is ValueError
// "unknown datom index: {text}".
[[nodiscard]] std::optional<int> resolve_index(PyObject* index);

}  // namespace tavoro::python
