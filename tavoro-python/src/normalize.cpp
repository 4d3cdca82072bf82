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

// How deep a value is looked at before it is simply sent through the codec: far within the
// codec's nesting limit, and deep enough for result rows of tagged values.
constexpr int kPassThroughDepth = 16;

// Whether the codec would give `value` back unchanged and without failing, so that the trip can
// be skipped. Scalars come out exactly as they went in (doubles keep every bit); a text, and a
// tag, only has to be valid UTF-8 for the decoder to take it; lists, vectors and tagged values
// keep their elements in order. Maps and sets (which decoding sorts), keywords and symbols (whose
// texts decoding reads back) and deep values always take the trip, and so fail, if at all, as
// decoding does.
bool passes_through_codec(const core::EdnValue& value, int depth) {
  switch (value.kind()) {
    case core::EdnKind::Nil:
    case core::EdnKind::Bool:
    case core::EdnKind::Long:
    case core::EdnKind::Double:
      return true;
    case core::EdnKind::Str:
      return core::is_valid_utf8(value.as_str());
    case core::EdnKind::List:
    case core::EdnKind::Vector:
      if (depth >= kPassThroughDepth) return false;
      for (const core::EdnValue& item : value.items()) {
        // Numbers, the bulk of most rows, are settled without a call.
        if (item.kind() <= core::EdnKind::Double) continue;
        if (!passes_through_codec(item, depth + 1)) return false;
      }
      return true;
    case core::EdnKind::Tagged:
      return depth < kPassThroughDepth && core::is_valid_utf8(value.tag()) &&
             passes_through_codec(value.tagged_value(), depth + 1);
    default:
      return false;
  }
}

}  // namespace

PyObject* edn_to_python_normalized(const core::EdnValue& value) {
  if (passes_through_codec(value, 0)) return edn_to_python(value);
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
