/*
 * Places the arguments of a vectorcall into one slot per parameter and words the errors for calls
 * that don't fit. bind_arguments clears the slots, fills them from the positional values, then
 * from the keywords, and last looks for required slots still empty. A null slot means "not given"
 * throughout, which is how both duplicates and missing arguments are found. The slots hold
 * borrowed pointers, so nothing has to be released on failure.
 */
#include "arg_binding.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tavoro::python {
namespace {

// Counts up to the first keyword-only parameter, so it relies on the positional ones standing
// first in the table.
std::size_t positional_count(const Signature& signature) {
  std::size_t n = 0;
  while (n < signature.parameters.size() && !signature.parameters[n].keyword_only)
    ++n;
  return n;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c', as the interpreter joins names in its messages.
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// The lower bound is the run of required parameters at the front. With three required and one
// optional, five values give "takes from 3 to 4 positional arguments but 5 were given". Returns
// false so that the caller can return it directly.
bool too_many_positional(const Signature& signature, Py_ssize_t given) {
  const std::size_t allowed = positional_count(signature);
  std::size_t required = 0;
  while (required < allowed && signature.parameters[required].required)
    ++required;
  const char* verb = given == 1 ? "was" : "were";
  const std::string message =
      required == allowed
          ? fmt::format("{} takes {} positional arguments but {} {} given", signature.display,
                        allowed, given, verb)
          : fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                        signature.display, required, allowed, given, verb);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// Looks at one group of parameters per call and returns true when none of that group is missing.
// If only `view` is passed to query(), the message ends "missing 2 required positional arguments:
// 'query' and 'args'".
bool report_missing(const Signature& signature, std::span<PyObject*> bound, bool keyword_only) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
    const Parameter& p = signature.parameters[i];
    if (p.required && p.keyword_only == keyword_only && bound[i] == nullptr) {
      missing.push_back(p.name);
    }
  }
  if (missing.empty()) return true;
  const std::string message =
      fmt::format("{} missing {} required {} {}: {}", signature.display, missing.size(),
                  keyword_only ? "keyword" : "positional",
                  missing.size() == 1 ? "argument" : "arguments", join_names(missing));
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// The index of the parameter that `name` (a str) names, or -1.
Py_ssize_t find_parameter(const Signature& signature, PyObject* name) {
  for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, signature.parameters[i].name) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

bool bind_keyword(const Signature& signature, PyObject* name, PyObject* value,
                  std::span<PyObject*> bound) {
  const Py_ssize_t index = find_parameter(signature, name);
  // A filled slot means that a positional value or an earlier keyword has already taken this
  // parameter, so the call falls through to the "multiple values" message.
  if (index >= 0 && bound[static_cast<std::size_t>(index)] == nullptr) {
    bound[static_cast<std::size_t>(index)] = value;
    return true;
  }
  // Keyword names are always str; a name that cannot be encoded is simply unexpected.
  const char* text = PyUnicode_AsUTF8AndSize(name, nullptr);
  if (text == nullptr) return false;
  const std::string message =
      index < 0 ? fmt::format("{} got an unexpected keyword argument '{}'", signature.display, text)
                : fmt::format("{} got multiple values for argument '{}'", signature.display, text);
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> bound) {
  for (PyObject*& slot : bound)
    slot = nullptr;
  // Must come before the copy below: it keeps the index within `bound` and keeps positional values
  // out of keyword-only slots.
  if (static_cast<std::size_t>(nargs) > positional_count(signature)) {
    return too_many_positional(signature, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i)
    bound[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    // Borrowed from kwnames and from the call's argument array, both alive for the call.
    PyObject* name = PyTuple_GetItem(kwnames, i);
    if (name == nullptr || !bind_keyword(signature, name, args[nargs + i], bound)) return false;
  }
  // The short circuit reports missing positional parameters alone, even when keyword-only ones are
  // missing too.
  return report_missing(signature, bound, false) && report_missing(signature, bound, true);
}

}  // namespace tavoro::python
