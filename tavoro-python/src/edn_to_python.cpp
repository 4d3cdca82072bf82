// EDN values to Python objects.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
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

PyObject* text_object(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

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

// The keyword's text without its colon ("name" or "ns/name"), put together without a heap
// allocation when it is short: keywords are among the most frequent values of a result.
[[gnu::always_inline]] inline PyObject* keyword_text_object(const core::Keyword& keyword) {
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

// Calls `callable` with `argument` (a new reference to a str or an int, taken over; null passes a
// failure on) as its one positional argument. The argument tuple is kept for the next call when
// the callee did not keep it, so that building many objects of one class does not make and free a
// tuple for each. A str or int refers to nothing, so the tuple never needs the collector's
// attention, whether or not the collector still tracks it, and dropping the argument afterwards
// runs no Python code.
[[gnu::always_inline]] inline PyObject* call_with_atom(PyObject* callable, PyObject* argument) {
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

// The tagged values that stand for a dedicated Python type: a reserved tag with the payload
// variant that goes with it. Any other tagged value becomes a Tagged object.
enum class BoundaryForm { kNone, kBytes, kInst, kUuid, kEid };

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

// Nil, Bool, Long, Double or Str. Inline: called once per item of every sequence.
[[gnu::always_inline]] inline PyObject* scalar(const EdnValue& value) {
  // Longs first: ids and counts fill most result columns.
  if (value.kind() == EdnKind::Long) return PyLong_FromLongLong(value.as_long());
  switch (value.kind()) {
    case EdnKind::Nil:
      return Py_NewRef(Py_None);
    case EdnKind::Bool:
      return PyBool_FromLong(value.as_bool() ? 1 : 0);
    case EdnKind::Double:
      return PyFloat_FromDouble(value.as_double());
    default:
      return text_object(value.as_str());
  }
}

// One conversion of a value and everything inside it. It looks the type cache up once, when a
// value first needs it, and makes the text of each keyword node once: a decoded value keeps one
// node per distinct keyword, so a keyword repeated down a result gives one str shared by all of
// its Keyword objects.
class Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (keywords_ == nullptr) return;
    for (const KeywordText& entry : *keywords_)
      Py_XDECREF(entry.text);
  }

  PyObject* convert(const EdnValue& value) {
    switch (value.kind()) {
      case EdnKind::Nil:
      case EdnKind::Bool:
      case EdnKind::Long:
      case EdnKind::Double:
      case EdnKind::Str:
        return scalar(value);
      case EdnKind::Keyword:
      case EdnKind::Symbol:
      case EdnKind::List:
        return class_object(value);
      case EdnKind::Vector:
        return sequence_list(value.items());
      case EdnKind::Map:
        return map_dict(value);
      case EdnKind::Set: {
        PyRef items = PyRef::steal(sequence_list(value.items()));
        return items ? PyFrozenSet_New(items.get()) : nullptr;
      }
      case EdnKind::Tagged:
        return tagged_object(value);
    }
    PyErr_SetString(PyExc_SystemError, "unknown EDN variant");
    return nullptr;
  }

 private:
  // A keyword node's text, by the node's address.
  struct KeywordText {
    const core::Keyword* keyword = nullptr;
    PyObject* text = nullptr;
  };
  static constexpr std::size_t kKeywordSlots = 256;

  const PythonTypeCache* cache() {
    if (cache_ == nullptr) cache_ = python_type_cache();
    return cache_;
  }

  PyObject* sequence_list(std::span<const EdnValue> items) {
    const auto size = static_cast<Py_ssize_t>(items.size());
    PyRef list = PyRef::steal(PyList_New(size));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < size; ++i) {
      const EdnValue& value = items[static_cast<std::size_t>(i)];
      PyObject* item = value.kind() <= EdnKind::Str ? scalar(value) : convert(value);
      if (item == nullptr) return nullptr;
      // Takes the item's reference; cannot fail on a list of our own, within its length.
      PyList_SetItem(list.get(), i, item);
    }
    return list.release();
  }

  PyObject* map_dict(const EdnValue& value) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [k, v] : value.entries()) {
      PyRef key = PyRef::steal(convert(k));
      if (!key) return nullptr;
      PyRef item = PyRef::steal(convert(v));
      if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
    }
    return dict.release();
  }

  // The keyword's text (a new reference). The first keyword of a conversion is made directly;
  // the table that shares texts is set up when a second one comes, so a lone keyword costs
  // nothing more.
  PyObject* keyword_text(const core::Keyword& keyword) {
    if (!seen_keyword_) {
      seen_keyword_ = true;
      return keyword_text_object(keyword);
    }
    if (keywords_ == nullptr)
      keywords_ = std::make_unique<std::array<KeywordText, kKeywordSlots>>();
    const auto address = reinterpret_cast<std::uintptr_t>(&keyword);
    KeywordText& slot = (*keywords_)[(address / alignof(core::Keyword)) % kKeywordSlots];
    if (slot.keyword != &keyword) {
      PyObject* text = keyword_text_object(keyword);
      if (text == nullptr) return nullptr;
      Py_XDECREF(slot.text);
      slot = {&keyword, text};
    }
    return Py_NewRef(slot.text);
  }

  PyObject* tagged_object(const EdnValue& value) {
    const BoundaryForm form = boundary_form(value);
    if (form != BoundaryForm::kNone) return boundary_form_object(value, form);
    const PythonTypeCache* types = cache();
    if (types == nullptr) return nullptr;
    PyRef converted = PyRef::steal(convert(value.tagged_value()));
    PyRef tag_text = PyRef::steal(text_object(value.tag()));
    if (!converted || !tag_text) return nullptr;
    return PyObject_CallFunctionObjArgs(types->tagged_class, tag_text.get(), converted.get(),
                                        nullptr);
  }

  PyObject* class_object(const EdnValue& value) {
    const PythonTypeCache* types = cache();
    if (types == nullptr) return nullptr;
    switch (value.kind()) {
      case EdnKind::Keyword:
        return call_with_atom(types->keyword_class, keyword_text(value.as_keyword()));
      case EdnKind::Symbol:
        return call_with_atom(types->symbol_class, text_object(value.as_symbol()));
      default: {
        PyRef items = PyRef::steal(sequence_list(value.items()));
        return items ? PyObject_CallFunctionObjArgs(types->edn_list_class, items.get(), nullptr)
                     : nullptr;
      }
    }
  }

  const PythonTypeCache* cache_ = nullptr;
  bool seen_keyword_ = false;
  std::unique_ptr<std::array<KeywordText, kKeywordSlots>> keywords_;
};

}  // namespace

PyObject* edn_to_python(const EdnValue& value) {
  // A lone scalar or keyword, the commonest single values, needs none of a converter's state.
  if (value.kind() <= EdnKind::Str) return scalar(value);
  if (value.kind() == EdnKind::Keyword) {
    const PythonTypeCache* types = python_type_cache();
    return types != nullptr
               ? call_with_atom(types->keyword_class, keyword_text_object(value.as_keyword()))
               : nullptr;
  }
  if (value.kind() == EdnKind::Tagged) {
    const BoundaryForm form = boundary_form(value);
    if (form != BoundaryForm::kNone) return boundary_form_object(value, form);
  }
  Converter converter;
  return converter.convert(value);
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
