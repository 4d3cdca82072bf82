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
bool passes_through_codec(const core::EdnValue& value, int depth);

// Texts, the other common items, are checked without a further call.
bool item_passes_through_codec(const core::EdnValue& item, int depth) {
  if (item.kind() <= core::EdnKind::Double) return true;
  if (item.kind() == core::EdnKind::Str) return core::is_valid_utf8(item.as_str());
  return passes_through_codec(item, depth);
}

// Whether every item passes through the codec. Numbers, the bulk of most rows, are settled
// without a call, four at a time: the kinds up to Double are the ones with no bit above the
// lowest two.
bool items_pass_through_codec(std::span<const core::EdnValue> items, int depth) {
  static_assert(static_cast<unsigned>(core::EdnKind::Double) == 3);
  std::size_t i = 0;
  for (; i + 4 <= items.size(); i += 4) {
    const unsigned kinds =
        static_cast<unsigned>(items[i].kind()) | static_cast<unsigned>(items[i + 1].kind()) |
        static_cast<unsigned>(items[i + 2].kind()) | static_cast<unsigned>(items[i + 3].kind());
    if ((kinds & ~3U) == 0) continue;
    for (std::size_t j = i; j < i + 4; ++j)
      if (!item_passes_through_codec(items[j], depth)) return false;
  }
  for (; i < items.size(); ++i)
    if (!item_passes_through_codec(items[i], depth)) return false;
  return true;
}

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
      return items_pass_through_codec(value.items(), depth + 1);
    case core::EdnKind::Tagged:
      return depth < kPassThroughDepth && core::is_valid_utf8(value.tag()) &&
             passes_through_codec(value.tagged_value(), depth + 1);
    default:
      return false;
  }
}

// The trip through the codec itself, for a value that does not pass through unchanged.
[[gnu::noinline]] PyObject* edn_to_python_through_codec(const core::EdnValue& value) {
  const std::vector<std::uint8_t> bytes = core::encode_wire(value);
  auto decoded = core::decode_wire(bytes);
  if (!decoded) {
    const std::string message = core::display_wire_error(decoded.error());
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  return edn_to_python(*decoded);
}

}  // namespace

PyObject* edn_to_python_normalized(const core::EdnValue& value) {
  return item_passes_through_codec(value, 0) ? edn_to_python(value)
                                             : edn_to_python_through_codec(value);
}

}  // namespace tavoro::python
