// Python objects of single EDN values that need more than one interpreter call: keyword texts,
// objects of the package's classes made from one text or int, and the dedicated boundary types
// (bytes, datetime, UUID, EntityId). Every function runs with the interpreter lock held and
// reports failure as null with the exception set.
#pragma once

#include <Python.h>

#include <string_view>

#include "tavoro/core/edn.hpp"

namespace tavoro::python {

// A new str of UTF-8 `text`.
[[gnu::always_inline]] inline PyObject* text_object(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// The keyword's text without its colon: "name" or "ns/name".
[[nodiscard]] PyObject* keyword_text_object(const core::Keyword& keyword);

// `callable` called with `argument` (a new reference to a str or an int, taken over; null passes
// a failure on) as its one positional argument.
[[nodiscard]] PyObject* call_with_atom(PyObject* callable, PyObject* argument);

// The tagged values that stand for a dedicated Python type: a reserved tag with the payload
// variant that goes with it. Any other tagged value becomes a Tagged object.
enum class BoundaryForm { kNone, kBytes, kInst, kUuid, kEid };

// The boundary form of `value`, a Tagged value.
[[nodiscard]] BoundaryForm boundary_form(const core::EdnValue& value);

// The Python object of `value`, a tagged value of boundary form `form` (not kNone). Only the
// bytes form does without the type cache.
[[nodiscard]] PyObject* boundary_form_object(const core::EdnValue& value, BoundaryForm form);

}  // namespace tavoro::python
