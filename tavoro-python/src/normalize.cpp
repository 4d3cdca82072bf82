// Passing converted values once through the wire codec, so that what goes on is exactly what the
// codec carries (maps sorted, sets de-duplicated, nesting within the limit).
#include "py_ref.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/ffi/boundary_payload.hpp"
#include "tavoro/python/raise_boundary_error.hpp"
#include "tavoro/python/value_conversion.hpp"

namespace tavoro::python {

std::optional<core::EdnValue> python_to_edn_normalized(PyObject* object) {
  std::optional<core::EdnValue> value = python_to_edn(object);
  if (!value) return std::nullopt;
  const std::vector<std::uint8_t> bytes = core::encode_wire(*value);
  value.reset();
  auto decoded = ffi::decode_boundary_payload(bytes);
  if (!decoded) {
    set_boundary_error(std::move(decoded.error()));
    return std::nullopt;
  }
  return std::move(*decoded);
}

bool collect_normalized_tuple(PyObject* tuple, std::vector<core::EdnValue>& out) {
  out.clear();
  const Py_ssize_t size = PyTuple_Size(tuple);
  if (size < 0) return false;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Borrowed from the tuple; held strongly while Python code may run during conversion.
    PyRef item = PyRef::borrow(PyTuple_GetItem(tuple, i));
    if (!item) return false;
    std::optional<core::EdnValue> value = python_to_edn_normalized(item.get());
    if (!value) return false;
    out.push_back(std::move(*value));
  }
  return true;
}

namespace {

// A lone scalar comes out of the codec exactly as it went in (doubles keep every bit), and a
// text only has to be valid UTF-8 for the decoder to take it; so a top-level scalar skips the
// trip and fails, if at all, as decoding would.
bool passes_through_codec(const core::EdnValue& value) {
  switch (value.kind()) {
    case core::EdnKind::Nil:
    case core::EdnKind::Bool:
    case core::EdnKind::Long:
    case core::EdnKind::Double:
      return true;
    case core::EdnKind::Str:
      return core::is_valid_utf8(value.as_str());
    default:
      return false;
  }
}

}  // namespace

PyObject* edn_to_python_normalized(const core::EdnValue& value) {
  if (passes_through_codec(value)) return edn_to_python(value);
  const std::vector<std::uint8_t> bytes = core::encode_wire(value);
  auto decoded = core::decode_wire(bytes);
  if (!decoded) {
    const std::string message = core::display_wire_error(decoded.error());
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  return edn_to_python(*decoded);
}

}  // namespace tavoro::python
