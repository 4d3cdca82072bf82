// Python objects of single EDN values that need more than one interpreter call: keyword texts,
// package objects made from one text or int, and the dedicated boundary types.
#include "boundary_objects.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "py_ref.hpp"
#include "tavoro/python/type_cache.hpp"
#include "tavoro/python/value_conversion.hpp"

namespace tavoro::python {
namespace {

using core::EdnKind;
using core::EdnValue;

// Copies `size` bytes. Keyword parts are mostly a few bytes long, where a library call costs more
// than the copy: 4 to 16 bytes take two overlapping fixed-size moves, fewer take single bytes.
[[gnu::always_inline]] inline void copy_text(char* out, const char* in, std::size_t size) {
  if (size >= 8 && size <= 16) {
    std::memcpy(out, in, 8);
    std::memcpy(out + size - 8, in + size - 8, 8);
  } else if (size >= 4 && size < 8) {
    std::memcpy(out, in, 4);
    std::memcpy(out + size - 4, in + size - 4, 4);
  } else if (size > 0 && size < 4) {
    out[0] = in[0];
    out[size / 2] = in[size / 2];
    out[size - 1] = in[size - 1];
  } else if (size > 16) {
    std::memcpy(out, in, size);
  }
}

// What conversion keeps between calls: the names used on every conversion of an instant or UUID,
// and a spare argument tuple. It belongs to the interpreter that made it: a finalised interpreter
// may free its interned names, and the collector lists that the tuple is linked into start afresh
// in the next one. So it is forgotten (never released: by then its objects may be gone) at the very
// end of finalisation, and a later interpreter in the same process makes its own.
// Made, read and changed under the interpreter lock only.
struct Kept {
  PyObject* fromtimestamp = nullptr;
  PyObject* replace = nullptr;
  PyObject* tz = nullptr;
  PyObject* microsecond = nullptr;
  PyObject* hex = nullptr;
  PyObject* empty = nullptr;
  // Taken out for the time of one call and put back after it, so that a conversion that the
  // callee starts meanwhile makes its own tuple.
  PyObject* spare = nullptr;
  // Whether the interpreter tells us when it is gone. Without that (no at-exit slot left) no
  // tuple is kept between calls.
  bool forgotten_at_exit = false;

  // Makes the names once; false with the exception set (and what was made released) when one
  // cannot be made, and tried again on the next use.
  bool has_names() {
    if (empty != nullptr) return true;
    PyObject** names[] = {&fromtimestamp, &replace, &tz, &microsecond, &hex};
    const char* texts[] = {"fromtimestamp", "replace", "tz", "microsecond", "hex"};
    bool made = true;
    for (std::size_t i = 0; i < std::size(names); ++i)
      made = made && (*names[i] = PyUnicode_InternFromString(texts[i])) != nullptr;
    if (made && (empty = PyTuple_New(0)) != nullptr) return true;
    for (PyObject** name : names)
      Py_CLEAR(*name);
    return false;
  }
};

Kept* kept_state = nullptr;

void forget_kept() {
  delete kept_state;
  kept_state = nullptr;
}

// The running interpreter's state, made on first use.
[[gnu::noinline]] Kept& make_kept() {
  kept_state = new Kept();
  kept_state->forgotten_at_exit = Py_AtExit(&forget_kept) == 0;
  return *kept_state;
}

inline Kept& kept() {
  return kept_state != nullptr ? *kept_state : make_kept();
}

// Calls `callable` with no positional arguments and the one keyword `name`=`value`; `k` has its
// names.
PyObject* call_with_keyword(const Kept& k, PyObject* callable, PyObject* name, PyObject* value) {
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs || PyDict_SetItem(kwargs.get(), name, value) < 0) return nullptr;
  return PyObject_Call(callable, k.empty, kwargs.get());
}

PyObject* bytes_from_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  const char* error = nullptr;
  if (!hex_to_bytes(text, bytes, error)) {
    PyErr_SetString(PyExc_ValueError, error);
    return nullptr;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace

// The keyword's text without its colon ("name" or "ns/name"), put together without a heap
// allocation when it is short: keywords are among the most frequent values of a result.
PyObject* keyword_text_object(const core::Keyword& keyword) {
  if (!keyword.ns) return text_object(keyword.name);
  const std::string& ns = *keyword.ns;
  const std::string& name = keyword.name;
  char buffer[128];
  const std::size_t size = ns.size() + 1 + name.size();
  if (size > sizeof buffer) return text_object(core::keyword_text(keyword));
  copy_text(buffer, ns.data(), ns.size());
  buffer[ns.size()] = '/';
  copy_text(buffer + ns.size() + 1, name.data(), name.size());
  return text_object(std::string_view(buffer, size));
}

// Calls `callable` with `argument` (a new reference to a str or an int, taken over; null passes a
// failure on) as its one positional argument. The argument tuple is kept for the next call when
// the callee did not keep it, so that building many objects of one class does not make and free a
// tuple for each. A str or int refers to nothing, so the tuple never needs the collector's
// attention, whether or not the collector still tracks it, and dropping the argument afterwards
// runs no Python code.
PyObject* call_with_atom(PyObject* callable, PyObject* argument) {
  if (argument == nullptr) return nullptr;
  Kept& k = kept();
  PyObject* args = std::exchange(k.spare, nullptr);
  if (args == nullptr && (args = PyTuple_New(1)) == nullptr) {
    Py_DECREF(argument);
    return nullptr;
  }
  PyTuple_SetItem(args, 0, argument);  // takes the reference, drops the previous item
  PyObject* result = PyObject_Call(callable, args, nullptr);
  // Kept holding None, not the argument: the object built holds the text, the conversion does
  // not. A conversion run by the callee meanwhile may have left a spare of its own.
  if (Py_REFCNT(args) == 1 && k.forgotten_at_exit && k.spare == nullptr) {
    PyTuple_SetItem(args, 0, Py_NewRef(Py_None));
    k.spare = args;
    return result;
  }
  Py_DECREF(args);
  return result;
}

BoundaryForm boundary_form(const EdnValue& value) {
  const std::string_view tag = value.tag();
  const EdnKind payload = value.tagged_value().kind();
  // Told apart by length first, so that each test is one short comparison.
  switch (tag.size()) {
    case 3:
      return tag == "eid" && payload == EdnKind::Long ? BoundaryForm::kEid : BoundaryForm::kNone;
    case 4:
      if (tag == "inst")
        return payload == EdnKind::Long ? BoundaryForm::kInst : BoundaryForm::kNone;
      return tag == "uuid" && payload == EdnKind::Str ? BoundaryForm::kUuid : BoundaryForm::kNone;
    case 5:
      return tag == "bytes" && payload == EdnKind::Str ? BoundaryForm::kBytes : BoundaryForm::kNone;
    default:
      return BoundaryForm::kNone;
  }
}

// The Python object of `value`, a tagged value of boundary form `form` (not kNone). Only the
// bytes form does without the type cache.
PyObject* boundary_form_object(const EdnValue& value, BoundaryForm form) {
  const EdnValue& payload = value.tagged_value();
  if (form == BoundaryForm::kBytes) return bytes_from_hex(payload.as_str());
  const PythonTypeCache* types = python_type_cache();
  if (types == nullptr) return nullptr;
  switch (form) {
    case BoundaryForm::kInst:
      return unix_millis_to_datetime(payload.as_long());
    case BoundaryForm::kUuid: {
      Kept& k = kept();
      if (!k.has_names()) return nullptr;
      PyRef hex = PyRef::steal(text_object(payload.as_str()));
      return hex ? call_with_keyword(k, types->uuid_class, k.hex, hex.get()) : nullptr;
    }
    default: {
      const std::int64_t id = payload.as_long();
      if (id < 0) {
        PyErr_SetString(PyExc_ValueError, "negative entity id from native boundary");
        return nullptr;
      }
      return call_with_atom(types->entity_id_class, PyLong_FromLongLong(id));
    }
  }
}

PyObject* unix_millis_to_datetime(std::int64_t millis) {
  const PythonTypeCache* cache = python_type_cache();
  Kept& k = kept();
  if (cache == nullptr || !k.has_names()) return nullptr;
  // Floor division, so the remainder is 0 to 999 also before the epoch.
  std::int64_t seconds = millis / 1000;
  std::int64_t remainder = millis % 1000;
  if (remainder < 0) {
    remainder += 1000;
    seconds -= 1;
  }
  PyRef fromtimestamp = PyRef::steal(PyObject_GetAttr(cache->datetime_class, k.fromtimestamp));
  PyRef seconds_object = PyRef::steal(PyLong_FromLongLong(seconds));
  PyRef args = PyRef::steal(seconds_object ? PyTuple_Pack(1, seconds_object.get()) : nullptr);
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!fromtimestamp || !args || !kwargs || PyDict_SetItem(kwargs.get(), k.tz, cache->utc) < 0)
    return nullptr;
  PyRef whole = PyRef::steal(PyObject_Call(fromtimestamp.get(), args.get(), kwargs.get()));
  PyRef replace = PyRef::steal(whole ? PyObject_GetAttr(whole.get(), k.replace) : nullptr);
  PyRef micros = PyRef::steal(PyLong_FromLongLong(remainder * 1000));
  if (!replace || !micros) return nullptr;
  return call_with_keyword(k, replace.get(), k.microsecond, micros.get());
}

}  // namespace tavoro::python
