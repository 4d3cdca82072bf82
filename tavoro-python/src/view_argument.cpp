/*
 * Turns the Python arguments that select a database view or an index into plain C++ values, by
 * comparing attribute text with two fixed tables. Both functions report failure as an empty
 * optional with a Python exception left set, so the caller only has to pass the failure on.
 */
#include "view_argument.hpp"

#include <array>
#include <string>
#include <string_view>

#include "arg_convert.hpp"
#include "py_ref.hpp"

namespace tavoro::python {
namespace {

struct NamedView {
  std::string_view name;
  ViewKind kind;
};

constexpr std::array<NamedView, 6> kViews = {{{"current", ViewKind::Current},
                                              {"as_of", ViewKind::AsOf},
                                              {"since", ViewKind::Since},
                                              {"history", ViewKind::History},
                                              {"as_of_instant", ViewKind::AsOfInstant},
                                              {"since_instant", ViewKind::SinceInstant}}};

// The position of a name is the number resolve_index returns, so reordering changes results:
// "avet" gives 2.
constexpr std::array<std::string_view, 4> kIndexNames = {"eavt", "aevt", "avet", "vaet"};

}  // namespace

std::optional<ViewRequest> parse_view_request(PyObject* view) {
  PyRef kind_object = PyRef::steal(PyObject_GetAttrString(view, "kind"));
  std::string kind;
  if (!kind_object || !to_text(kind_object.get(), kind)) return std::nullopt;
  // Read before the kind is looked at, so even "current" and "history", which never convert it,
  // fail when the attribute is missing.
  PyRef value = PyRef::steal(PyObject_GetAttrString(view, "value"));
  if (!value) return std::nullopt;
  for (const NamedView& named : kViews) {
    if (named.name != kind) continue;
    ViewRequest request{named.kind};
    // Stays true for the kinds that take no number; their basis_t and unix_millis keep the default
    // 0.
    bool ok = true;
    if (named.kind == ViewKind::AsOf || named.kind == ViewKind::Since) {
      ok = to_unsigned(value.get(), request.basis_t);
    } else if (named.kind == ViewKind::AsOfInstant || named.kind == ViewKind::SinceInstant) {
      ok = to_signed(value.get(), request.unix_millis);
    }
    return ok ? std::optional(request) : std::nullopt;
  }
  PyErr_Format(PyExc_ValueError, "unknown database view: %s", kind.c_str());
  return std::nullopt;
}

std::optional<int> resolve_index(PyObject* index) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(index, "value"));
  if (!value) {
    // Only a missing attribute means "use the object itself".
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    // The lookup's error has to go before the fallback runs, or a successful return would leave an
    // exception pending.
    PyErr_Clear();
    value = PyRef::borrow(index);
  }
  std::string name;
  if (!to_text(value.get(), name)) return std::nullopt;
  for (std::size_t i = 0; i < kIndexNames.size(); ++i) {
    if (kIndexNames[i] == name) return static_cast<int>(i);
  }
  PyErr_Format(PyExc_ValueError, "unknown datom index: %s", name.c_str());
  return std::nullopt;
}

}  // namespace tavoro::python
