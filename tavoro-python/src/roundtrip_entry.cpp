// _roundtrip: a value through conversion and the wire codec in both directions.
#include "collector_pause.hpp"
#include "entry_points.hpp"
#include "tavoro/python/value_conversion.hpp"

namespace tavoro::python {
namespace {

constexpr Parameter kParameters[] = {{"value", false, true}};
constexpr Signature kSignature{"_roundtrip()", kParameters};

}  // namespace

PyObject* roundtrip_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // One slot for the single entry of `kParameters`; the two must grow together.
    PyObject* bound[1];
    if (!bind_arguments(kSignature, args, nargs, kwnames, bound)) return nullptr;
    std::optional<core::EdnValue> value;
    // The callback stores the converted value outside itself and reports only whether there is
    // one, which the dereference below relies on.
    if (!convert_argument(
            "value", [&] { return (value = python_to_edn_normalized(bound[0])).has_value(); })) {
      return nullptr;
    }
    // Constructed after the input conversion, so it spans only the building of the result.
    const CollectorPause pause;
    return edn_to_python_normalized(*value);
  });
}

}  // namespace tavoro::python
