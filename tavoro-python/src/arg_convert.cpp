/*
 * Turns borrowed Python arguments into C++ values, by strict type checks for texts and flags and
 * by the index protocol for numbers. The optional variants clear their output, treat null and None
 * alike, and pass anything else to the plain converter. Sequences go through one shared loop that
 * converts item by item. After a false return the output may be partly filled, so callers must go
 * by the result and not by the output.
 */
#include "arg_convert.hpp"

#include <fmt/format.h>

#include <cstring>

#include "py_ref.hpp"

namespace tavoro::python {
namespace {

bool is_none(PyObject* object) {
  return object == nullptr || object == Py_None;
}

// PyNumber_Index refuses floats and accepts objects with __index__. 256 and -1 both reach the
// range check, while an int too large for a long fails earlier with the interpreter's own
// OverflowError.
bool to_byte(PyObject* item, std::uint8_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(item));
  if (!index) return false;
  const long value = PyLong_AsLong(index.get());
  if (value == -1 && PyErr_Occurred()) return false;
  if (value < 0 || value > 255) {
    PyErr_SetString(PyExc_OverflowError, "byte value out of range 0 to 255");
    return false;
  }
  out = static_cast<std::uint8_t>(value);
  return true;
}

// Calls `each` with every item of a sequence argument (a new reference each time). A str is
// refused rather than taken as a sequence of characters.
template <class Fn>
bool for_each_in_sequence(PyObject* object, Fn&& each) {
  // Tested first because a str would pass PySequence_Check.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence");
    return false;
  }
  if (!PySequence_Check(object)) return raise_not_instance(object, "Sequence");
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!each(item.get())) return false;
  }
  // PyIter_Next gives null both at the end and on an error; only the error indicator tells them
  // apart.
  return !PyErr_Occurred();
}

// to_text copies by length, so a NUL inside the str survives into `text`; a C path would end at
// it.
bool check_no_nul(const std::string& text) {
  if (text.find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return false;
}

}  // namespace

void add_argument_note(const char* parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The pending exception is taken out first, because add_note must not be called with an error
  // set. Normalising makes `value` an instance that has methods.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    const std::string note = fmt::format("while processing '{}'", parameter);
    PyRef result = PyRef::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    // Drops only the failure to add the note; the original exception is put back below.
    if (!result) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

// An int where a text is expected gives "'int' object is not an instance of 'str'". If the type's
// name can't be read, that error stands instead.
bool raise_not_instance(PyObject* object, const char* expected) {
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return false;
  }
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
  return false;
}

bool to_text(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) return raise_not_instance(object, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_optional_text(PyObject* object, std::optional<std::string>& out) {
  out.reset();
  if (is_none(object)) return true;
  // The optional is engaged before the conversion, so after a failure it holds a value that must
  // not be used.
  return to_text(object, out.emplace());
}

// Only real bools pass: 1 is refused, and so is None, which does not count as absent here.
bool to_flag(PyObject* object, bool& out) {
  if (object == nullptr) return true;
  if (!PyBool_Check(object)) return raise_not_instance(object, "bool");
  out = object == Py_True;
  return true;
}

bool to_unsigned(PyObject* object, std::uint64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return false;
  out = PyLong_AsUnsignedLongLong(index.get());
  // All ones is both the error return and the valid value 18446744073709551615, so the error
  // indicator decides. A negative int raises OverflowError.
  return !(out == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
}

bool to_signed(PyObject* object, std::int64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return false;
  out = PyLong_AsLongLong(index.get());
  return !(out == -1 && PyErr_Occurred());
}

bool to_optional_unsigned(PyObject* object, std::optional<std::uint64_t>& out) {
  out.reset();
  if (is_none(object)) return true;
  return to_unsigned(object, out.emplace());
}

bool to_text_list(PyObject* object, std::vector<std::string>& out) {
  out.clear();
  return for_each_in_sequence(object,
                              [&](PyObject* item) { return to_text(item, out.emplace_back()); });
}

bool to_optional_byte_string(PyObject* object, std::optional<std::vector<std::uint8_t>>& out) {
  out.reset();
  if (is_none(object)) return true;
  if (PyBytes_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(object));
    out.emplace(data, data + PyBytes_Size(object));
    return true;
  }
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(object));
    out.emplace(data, data + PyByteArray_Size(object));
    return true;
  }
  // An empty sequence gives an engaged, empty vector, unlike None, which leaves the optional
  // empty. Each item first gets a zero byte that to_byte then overwrites.
  std::vector<std::uint8_t>& bytes = out.emplace();
  return for_each_in_sequence(object,
                              [&](PyObject* item) { return to_byte(item, bytes.emplace_back()); });
}

bool to_path_text(PyObject* object, std::string& out) {
  return to_text(object, out) && check_no_nul(out);
}

bool to_optional_path_text(PyObject* object, std::optional<std::string>& out) {
  out.reset();
  if (is_none(object)) return true;
  return to_path_text(object, out.emplace());
}

// PyOS_FSPath may also return bytes, which to_text then refuses with a TypeError.
bool to_fs_path(PyObject* object, std::string& out) {
  PyRef path = PyRef::steal(PyOS_FSPath(object));
  return path && to_path_text(path.get(), out);
}

}  // namespace tavoro::python
