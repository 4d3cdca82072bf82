// EDN values to Python objects.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "boundary_objects.hpp"
#include "py_ref.hpp"
#include "tavoro/python/type_cache.hpp"
#include "tavoro/python/value_conversion.hpp"

namespace tavoro::python {
namespace {

using core::EdnEntry;
using core::EdnKind;
using core::EdnValue;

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

bool less(const EdnValue& a, const EdnValue& b) noexcept {
  return core::edn_value_cmp(a, b) < 0;
}

// Whether the keys of `entries` already stand in the order the decoder leaves them in (equal
// keys next to each other count, in any order: they are equal). Keyword keys, the usual ones,
// are compared as keywords, without the general comparison's dispatch.
bool keys_ascending(std::span<const EdnEntry> entries) noexcept {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const EdnValue& before = entries[i - 1].first;
    const EdnValue& key = entries[i].first;
    if (before.kind() == EdnKind::Keyword && key.kind() == EdnKind::Keyword) {
      if (key.as_keyword() < before.as_keyword()) return false;
    } else if (less(key, before)) {
      return false;
    }
  }
  return true;
}

// Whether `items` are sorted and free of duplicates, as the decoder leaves a set's items.
bool items_strictly_ascending(std::span<const EdnValue> items) noexcept {
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (!less(items[i - 1], items[i])) return false;
  }
  return true;
}

// The Python objects made for the nodes of one conversion (keywords, texts), by node address. A
// keyword or text repeated down a result (the keys of pulled maps, a column of idents or of names
// drawn from a few) shares one node, so its object is made once and every place that holds it
// gets that one object: Keywords and strs are immutable, so sharing shows only to identity tests.
// Bounded: a node whose slot another node took gets a new object. The first node is served
// without the table, so a lone keyword or text costs nothing more.
class NodeObjects {
 public:
  NodeObjects() = default;
  NodeObjects(const NodeObjects&) = delete;
  NodeObjects& operator=(const NodeObjects&) = delete;
  ~NodeObjects() {
    if (slots_ == nullptr) return;
    for (const Slot& slot : *slots_)
      Py_XDECREF(slot.object);
  }

  // A new reference to the object of `node`, made by `make()` (a new reference, or null with the
  // exception set) when the table does not hold it.
  template <class Make>
  PyObject* get(const void* node, Make make) {
    if (!seen_node_) {
      seen_node_ = true;
      return make();
    }
    if (slots_ == nullptr) slots_ = std::make_unique<std::array<Slot, kSlots>>();
    // Nodes lie a few dozen bytes apart: the multiplication spreads neighbours over the table.
    const auto address = reinterpret_cast<std::uintptr_t>(node);
    Slot& slot = (*slots_)[(address * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits)];
    if (slot.node != node) {
      PyObject* object = make();
      if (object == nullptr) return nullptr;
      Py_XDECREF(slot.object);
      slot = {node, object};
    }
    return Py_NewRef(slot.object);
  }

 private:
  struct Slot {
    const void* node = nullptr;
    PyObject* object = nullptr;
  };
  static constexpr int kSlotBits = 8;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

  bool seen_node_ = false;
  std::unique_ptr<std::array<Slot, kSlots>> slots_;
};

// One conversion of a value and everything inside it. It looks the type cache up once, when a
// value first needs it. An ordered conversion visits map entries and set items in the order the
// wire decoder would leave them in (entries stable-sorted by key, items sorted with duplicates
// dropped), so a value that needs no other change from the decoder converts as its decoded form
// would, without the trip.
class Converter {
 public:
  explicit Converter(bool ordered) : ordered_(ordered) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  PyObject* convert(const EdnValue& value) {
    switch (value.kind()) {
      case EdnKind::Nil:
      case EdnKind::Bool:
      case EdnKind::Long:
      case EdnKind::Double:
      case EdnKind::Str:
        return atom(value);
      case EdnKind::Keyword:
      case EdnKind::Symbol:
      case EdnKind::List:
        return class_object(value);
      case EdnKind::Vector:
        return sequence_list(value.items());
      case EdnKind::Map:
        return map_dict(value.entries());
      case EdnKind::Set:
        return set_object(value.items());
      case EdnKind::Tagged:
        return tagged_object(value);
    }
    PyErr_SetString(PyExc_SystemError, "unknown EDN variant");
    return nullptr;
  }

 private:
  // Positions 0 .. n-1 of a map's entries or a set's items, sorted, on the converter's stack of
  // positions for as long as the collection is converted. Read through at(): converting an
  // element may push further positions and move the stack.
  class Order {
   public:
    template <class Less>
    Order(std::vector<std::uint32_t>& stack, std::size_t n, Less less_at, bool stable)
        : stack_(stack), base_(stack.size()) {
      for (std::size_t i = 0; i < n; ++i)
        stack_.push_back(static_cast<std::uint32_t>(i));
      const auto first = stack_.begin() + static_cast<std::ptrdiff_t>(base_);
      if (n <= kFew) {
        insertion_sort(first, stack_.end(), less_at);
      } else if (stable) {
        std::stable_sort(first, stack_.end(), less_at);
      } else {
        std::sort(first, stack_.end(), less_at);
      }
    }
    Order(const Order&) = delete;
    Order& operator=(const Order&) = delete;
    ~Order() { stack_.resize(base_); }

    [[nodiscard]] std::size_t size() const noexcept { return stack_.size() - base_; }
    [[nodiscard]] std::size_t at(std::size_t i) const noexcept { return stack_[base_ + i]; }
    // Keeps the first `n` positions.
    void truncate(std::size_t n) { stack_.resize(base_ + n); }
    std::vector<std::uint32_t>::iterator begin() noexcept {
      return stack_.begin() + static_cast<std::ptrdiff_t>(base_);
    }

   private:
    // Maps and sets of a few elements, the common ones, are sorted in place, stably and without
    // the buffer that std::stable_sort takes.
    static constexpr std::size_t kFew = 16;
    template <class Iterator, class Less>
    static void insertion_sort(Iterator first, Iterator last, Less less_at) {
      for (Iterator i = first; i != last; ++i) {
        const std::uint32_t moving = *i;
        Iterator hole = i;
        for (; hole != first && less_at(moving, *(hole - 1)); --hole)
          *hole = *(hole - 1);
        *hole = moving;
      }
    }

    std::vector<std::uint32_t>& stack_;
    std::size_t base_;
  };

  const PythonTypeCache* cache() {
    if (cache_ == nullptr) cache_ = python_type_cache();
    return cache_;
  }

  // Nil, Bool, Long, Double or Str; texts through the table of the conversion's texts.
  [[gnu::always_inline]] PyObject* atom(const EdnValue& value) {
    if (value.kind() != EdnKind::Str) return scalar(value);
    const std::string_view text = value.as_str();
    return texts_.get(text.data(), [text] { return text_object(text); });
  }

  PyObject* sequence_list(std::span<const EdnValue> items) {
    const auto size = static_cast<Py_ssize_t>(items.size());
    PyRef list = PyRef::steal(PyList_New(size));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < size; ++i) {
      const EdnValue& value = items[static_cast<std::size_t>(i)];
      PyObject* item = value.kind() <= EdnKind::Str ? atom(value) : convert(value);
      if (item == nullptr) return nullptr;
      // Takes the item's reference; cannot fail on a list of our own, within its length.
      PyList_SetItem(list.get(), i, item);
    }
    return list.release();
  }

  // Converts the key, then the value, and stores the pair: a later equal key replaces the value
  // and keeps the place of the first.
  bool put_entry(PyObject* dict, const EdnEntry& entry) {
    PyRef key = PyRef::steal(convert(entry.first));
    if (!key) return false;
    PyRef item = PyRef::steal(convert(entry.second));
    return item && PyDict_SetItem(dict, key.get(), item.get()) == 0;
  }

  PyObject* map_dict(std::span<const EdnEntry> entries) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    if (!ordered_ || keys_ascending(entries)) {
      for (const EdnEntry& entry : entries) {
        if (!put_entry(dict.get(), entry)) return nullptr;
      }
      return dict.release();
    }
    const Order order(
        positions_, entries.size(),
        [entries](std::uint32_t a, std::uint32_t b) {
          return less(entries[a].first, entries[b].first);
        },
        true);
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (!put_entry(dict.get(), entries[order.at(i)])) return nullptr;
    }
    return dict.release();
  }

  // Every item converted first, then the frozenset filled with them in order.
  PyObject* set_object(std::span<const EdnValue> items) {
    PyRef list;
    if (!ordered_ || items_strictly_ascending(items)) {
      list = PyRef::steal(sequence_list(items));
    } else {
      list = PyRef::steal(ordered_set_list(items));
    }
    return list ? PyFrozenSet_New(list.get()) : nullptr;
  }

  // The items sorted, each equal to the one before it dropped, converted in that order.
  PyObject* ordered_set_list(std::span<const EdnValue> items) {
    Order order(
        positions_, items.size(),
        [items](std::uint32_t a, std::uint32_t b) { return less(items[a], items[b]); }, false);
    const auto kept = std::unique(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(order.size()),
        [items](std::uint32_t a, std::uint32_t b) { return core::edn_eq(items[a], items[b]); });
    order.truncate(static_cast<std::size_t>(kept - order.begin()));
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(order.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < order.size(); ++i) {
      PyObject* item = convert(items[order.at(i)]);
      if (item == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // takes the reference
    }
    return list.release();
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
      case EdnKind::Keyword: {
        const core::Keyword& keyword = value.as_keyword();
        return keywords_.get(&keyword, [&] {
          return call_with_atom(types->keyword_class, keyword_text_object(keyword));
        });
      }
      case EdnKind::Symbol:
        return call_with_atom(types->symbol_class, text_object(value.as_symbol()));
      default: {
        PyRef items = PyRef::steal(sequence_list(value.items()));
        return items ? PyObject_CallFunctionObjArgs(types->edn_list_class, items.get(), nullptr)
                     : nullptr;
      }
    }
  }

  const bool ordered_;
  const PythonTypeCache* cache_ = nullptr;
  NodeObjects keywords_;
  NodeObjects texts_;
  // The sorted positions of the maps and sets being converted, innermost last.
  std::vector<std::uint32_t> positions_;
};

// The conversion of a lone value that needs none of a converter's state, or null (with no
// exception) when it needs one.
PyObject* single_object(const EdnValue& value, bool& done) {
  done = true;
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
  done = false;
  return nullptr;
}

PyObject* convert(const EdnValue& value, bool ordered) {
  // A lone scalar, keyword or boundary value, the commonest single values, needs no converter.
  bool done = false;
  PyObject* single = single_object(value, done);
  if (done) return single;
  Converter converter(ordered);
  return converter.convert(value);
}

}  // namespace

PyObject* edn_to_python(const EdnValue& value) {
  return convert(value, false);
}

PyObject* edn_to_python_in_decoded_order(const EdnValue& value) {
  return convert(value, true);
}

}  // namespace tavoro::python
