// Python objects to EDN values: the rules are tried in a fixed order and the first match decides.
#include <string_view>
#include <utility>
#include <vector>

#include "arg_convert.hpp"
#include "py_ref.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/python/raise_boundary_error.hpp"
#include "tavoro/python/type_cache.hpp"
#include "tavoro/python/value_conversion.hpp"

namespace tavoro::python {
namespace {

using core::EdnEntry;
using core::EdnValue;
using Result = std::optional<EdnValue>;

// These are the tags the conversions below write themselves. convert_tagged refuses them, so a
// caller's tagged value cannot pass for an entity id, a datetime, a uuid or bytes. The match is
// exact, including case.
bool is_reserved_tag(std::string_view tag) {
  return tag == "eid" || tag == "inst" || tag == "uuid" || tag == "bytes";
}

// A failed 64-bit conversion is skipped only for ordinary errors; an interrupt, an exit request
// or an exhausted memory must reach the caller.
bool discardable_error() {
  return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// The Python exception must already be set: the empty result only signals it.
Result fail() {
  return std::nullopt;
}

Result fail_runtime(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  return std::nullopt;
}

// When the attribute lookup fails, its exception stays set and `to_text` is not called.
bool text_attribute(PyObject* object, const char* name, std::string& out) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  return value && to_text(value.get(), out);
}

// Converts one object tree. `convert` settles the builtin scalars itself and sends the rest to a
// rule per class, and the rules for nested values call `convert` again with `level + 1`. An empty
// result at any depth ends the whole conversion, with the Python exception left for the caller.
// The type cache is looked up only when the first value needs it and then kept for the rest of the
// tree.
class ToEdn {
 public:
  explicit ToEdn(const PythonTypeCache* cache) : cache_(cache) {}

  // `level`: how many collections and tagged values enclose `object`.
  Result convert(PyObject* object, std::size_t level) {
    if (object == Py_None) return EdnValue::nil();
    // Must come before the integer rule: bool is a subclass of int, so True would otherwise become
    // the number 1.
    if (PyBool_Check(object)) return EdnValue::boolean(object == Py_True);
    // Objects without __index__ would only raise a TypeError here that is discarded anyway.
    if (PyLong_Check(object) || PyIndex_Check(object)) {
      const long long n = PyLong_AsLongLong(object);
      // -1 is both a valid number and the error mark, so only a pending exception tells them
      // apart. An int of 2**63 overflows; its error is cleared and the later rules are tried, so a
      // plain int ends in the TypeError of `unsupported`.
      if (n != -1 || !PyErr_Occurred()) return EdnValue::long_value(n);
      if (!discardable_error()) return fail();
      PyErr_Clear();
    }
    if (PyFloat_Check(object)) {
      const double d = PyFloat_AsDouble(object);
      if (d == -1.0 && PyErr_Occurred()) return fail();
      return EdnValue::double_value(d);
    }
    if (PyUnicode_Check(object)) {
      Py_ssize_t size = 0;
      // A str holding a lone surrogate has no UTF-8 form and fails here. Passing the size along
      // keeps text after an embedded null character.
      const char* data = PyUnicode_AsUTF8AndSize(object, &size);
      if (data == nullptr) return fail();
      return EdnValue::str(std::string_view(data, static_cast<std::size_t>(size)));
    }
    if (PyBytes_Check(object)) return convert_bytes(object, level);
    return convert_by_class(object, level);
  }

  // Also the direct entry for python_set_to_edn, hence public. Items are converted before
  // `canonical_set` sees them, because distinct Python items can become equal values: the int 5
  // and an object whose __index__ gives 5 both turn into the long 5.
  Result convert_set(PyObject* set, std::size_t level) {
    if (!enter(level)) return fail();
    std::vector<EdnValue> items;
    PyRef iterator = PyRef::steal(PyObject_GetIter(set));
    if (!iterator) return fail();
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
      Result value = convert(item.get(), level + 1);
      if (!value) return fail();
      items.push_back(std::move(*value));
    }
    // PyIter_Next returns null both at the end and on an error, such as the set changing size
    // while an item was converted. Without this test a partial set would pass as complete.
    if (PyErr_Occurred()) return fail();
    return core::canonical_set(std::move(items));
  }

 private:
  // A collection or tagged value at `level` nests one level deeper; past the wire form's limit
  // the conversion stops with the error that decoding it would give.
  static bool enter(std::size_t level) {
    // Scalars, keywords and symbols do not come through here, so a number inside the deepest
    // permitted collection still converts. The limit also bounds the recursion: a list that
    // contains itself ends with this error instead of exhausting the stack.
    if (level < core::kWireMaxDepth) return true;
    set_boundary_error(
        ffi::BoundaryError::make(ffi::BoundaryErrorKind::DecodeError,
                                 core::display_wire_error(core::WireError::nesting_too_deep())));
    return false;
  }

  bool ensure_cache() {
    if (cache_ == nullptr) cache_ = python_type_cache();
    return cache_ != nullptr;
  }

  // Bytes become a tagged value, so they count as one level of nesting although they hold no other
  // object. The two bytes 1 and 255 give the tag "bytes" with the text "01ff".
  Result convert_bytes(PyObject* object, std::size_t level) {
    if (!enter(level)) return fail();
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(object));
    if (data == nullptr) return fail();
    const auto size = static_cast<std::size_t>(PyBytes_Size(object));
    return EdnValue::tagged("bytes", EdnValue::str(bytes_to_hex({data, size})));
  }

  Result convert_by_class(PyObject* object, std::size_t level) {
    if (!ensure_cache()) return fail();
    using Rule = Result (ToEdn::*)(PyObject*, std::size_t);
    // These rules run before the container checks below, so an instance of one of these classes
    // that also derives from dict, list or tuple is converted by its class rule.
    const std::pair<PyObject*, Rule> rules[] = {
        {cache_->keyword_class, &ToEdn::convert_keyword},
        {cache_->symbol_class, &ToEdn::convert_symbol},
        {cache_->entity_id_class, &ToEdn::convert_entity_id},
        {cache_->edn_list_class, &ToEdn::convert_edn_list},
        {cache_->tagged_class, &ToEdn::convert_tagged},
        {cache_->datetime_class, &ToEdn::convert_datetime},
        {cache_->uuid_class, &ToEdn::convert_uuid},
    };
    for (const auto& [cls, rule] : rules) {
      const int match = PyObject_IsInstance(object, cls);
      // An instance check can run Python code and raise; a negative result means its exception is
      // pending and no further rule may be tried.
      if (match < 0) return fail();
      if (match > 0) return (this->*rule)(object, level);
    }
    if (PyDict_Check(object)) return convert_dict(object, level);
    if (PyList_Check(object)) return convert_list(object, level);
    // Tuples and lists both become vectors; the EDN list form comes only from `edn_list_class`.
    // Subclasses of the builtin containers are accepted, and PyAnySet_Check covers frozenset too.
    if (PyTuple_Check(object)) return convert_tuple(object, level);
    if (PyAnySet_Check(object)) return convert_set(object, level);
    return unsupported(object);
  }

  // The level is ignored, since a keyword encloses nothing.
  Result convert_keyword(PyObject* object, std::size_t) {
    std::string text;
    if (!text_attribute(object, "value", text)) return fail();
    return EdnValue::keyword(core::parse_keyword(text));
  }

  Result convert_symbol(PyObject* object, std::size_t) {
    std::string text;
    if (!text_attribute(object, "value", text)) return fail();
    return EdnValue::symbol(text);
  }

  Result convert_entity_id(PyObject* object, std::size_t level) {
    if (!enter(level)) return fail();
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, "value"));
    std::uint64_t id = 0;
    if (!value || !to_unsigned(value.get(), id)) return fail();
    // `to_unsigned` fills an unsigned 64-bit number, but the payload is signed. Without this test
    // an id of 2**63 would turn into -2**63 in the cast below.
    if (id > static_cast<std::uint64_t>(INT64_MAX)) {
      PyErr_SetString(PyExc_OverflowError, "entity id exceeds the boundary range");
      return fail();
    }
    return EdnValue::tagged("eid", EdnValue::long_value(static_cast<std::int64_t>(id)));
  }

  Result convert_edn_list(PyObject* object, std::size_t level) {
    if (!enter(level)) return fail();
    PyRef items = PyRef::steal(PyObject_GetAttrString(object, "items"));
    // If the attribute lookup failed, the null is passed on and its exception stays set, so the
    // one test below covers both failures. The attribute may be any iterable.
    PyRef iterator = PyRef::steal(items ? PyObject_GetIter(items.get()) : nullptr);
    if (!iterator) return fail();
    std::vector<EdnValue> values;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
      Result value = convert(item.get(), level + 1);
      if (!value) return fail();
      values.push_back(std::move(*value));
    }
    if (PyErr_Occurred()) return fail();
    return EdnValue::list(std::move(values));
  }

  Result convert_tagged(PyObject* object, std::size_t level) {
    if (!enter(level)) return fail();
    std::string tag;
    if (!text_attribute(object, "tag", tag)) return fail();
    // Tested before the payload is fetched, so a refused tag runs no conversion of its value.
    if (is_reserved_tag(tag)) {
      PyErr_Format(PyExc_ValueError, "tag %s is reserved for a dedicated Tavoro boundary type",
                   tag.c_str());
      return fail();
    }
    PyRef payload = PyRef::steal(PyObject_GetAttrString(object, "value"));
    if (!payload) return fail();
    // The tag itself takes up one level, so the payload is converted one deeper.
    Result value = convert(payload.get(), level + 1);
    if (!value) return fail();
    return EdnValue::tagged(std::move(tag), std::move(*value));
  }

  Result convert_datetime(PyObject* object, std::size_t level) {
    if (!enter(level)) return fail();
    // The trailing null ends the argument list of this variadic call.
    PyRef millis = PyRef::steal(PyObject_CallFunctionObjArgs(cache_->unix_millis, object, nullptr));
    if (!millis) return fail();
    // Here the 64-bit conversion's error is the result.
    const long long n = PyLong_AsLongLong(millis.get());
    if (n == -1 && PyErr_Occurred()) return fail();
    return EdnValue::tagged("inst", EdnValue::long_value(n));
  }

  Result convert_uuid(PyObject* object, std::size_t level) {
    if (!enter(level)) return fail();
    std::string hex;
    if (!text_attribute(object, "hex", hex)) return fail();
    return EdnValue::tagged("uuid", EdnValue::str(hex));
  }

  // Python code run by a conversion may change the dict; the walk holds its own references to
  // each key and value and checks the dict after every entry, as the interpreter's own
  // iteration does.
  Result convert_dict(PyObject* dict, std::size_t level) {
    if (!enter(level)) return fail();
    const Py_ssize_t size = PyDict_Size(dict);
    std::vector<EdnEntry> entries;
    entries.reserve(static_cast<std::size_t>(size));
    Py_ssize_t position = 0;
    Py_ssize_t seen = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    while (PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) {
      // Replacing keys can leave the size unchanged and still make the walk meet more entries than
      // the dict had. With size 2, a third entry stops here.
      if (++seen > size) return fail_runtime("dictionary keys changed during iteration");
      PyRef key = PyRef::borrow(borrowed_key);
      PyRef value = PyRef::borrow(borrowed_value);
      Result k = convert(key.get(), level + 1);
      if (!k) return fail();
      Result v = convert(value.get(), level + 1);
      if (!v) return fail();
      // Tested after both conversions, since either may run Python code, and before PyDict_Next
      // uses `position` again on a dict that may have been resized.
      if (PyDict_Size(dict) != size) {
        return fail_runtime("dictionary changed size during iteration");
      }
      entries.emplace_back(std::move(*k), std::move(*v));
    }
    // The opposite case: keys were replaced and the walk met fewer entries than the dict held at
    // the start, so some were missed.
    if (seen != size) return fail_runtime("dictionary keys changed during iteration");
    return core::canonical_map(std::move(entries));
  }

  Result convert_list(PyObject* list, std::size_t level) {
    if (!enter(level)) return fail();
    std::vector<EdnValue> values;
    // The length is read again before each index: converting an item may shrink the list.
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(list, i));
      if (!item) return fail();
      Result value = convert(item.get(), level + 1);
      if (!value) return fail();
      values.push_back(std::move(*value));
    }
    return EdnValue::vector(std::move(values));
  }

  Result convert_tuple(PyObject* tuple, std::size_t level) {
    if (!enter(level)) return fail();
    // A tuple's length is fixed, so unlike a list's it is read once.
    const Py_ssize_t size = PyTuple_Size(tuple);
    std::vector<EdnValue> values;
    values.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyRef item = PyRef::borrow(PyTuple_GetItem(tuple, i));
      if (!item) return fail();
      Result value = convert(item.get(), level + 1);
      if (!value) return fail();
      values.push_back(std::move(*value));
    }
    return EdnValue::vector(std::move(values));
  }

  static Result unsupported(PyObject* object) {
    PyRef name = PyRef::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
    if (!name) return fail();
    // A metaclass can make __qualname__ something other than a str, and the %U format below
    // requires a str.
    if (!PyUnicode_Check(name.get())) {
      raise_not_instance(name.get(), "str");
      return fail();
    }
    PyErr_Format(PyExc_TypeError, "unsupported Tavoro boundary value: %U", name.get());
    return fail();
  }

  const PythonTypeCache* cache_ = nullptr;
};

}  // namespace

// Each call starts with an empty cache pointer and at level 0, so no state passes from one
// conversion to the next.
std::optional<EdnValue> python_to_edn(PyObject* object) {
  return ToEdn(nullptr).convert(object, 0);
}

// Skips the type rules: `set` is not checked to be a set, and whatever can be iterated is taken as
// one.
std::optional<EdnValue> python_set_to_edn(PyObject* set) {
  return ToEdn(nullptr).convert_set(set, 0);
}

}  // namespace tavoro::python
