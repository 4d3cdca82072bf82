// EDN values that only the native side can produce, turned into Python objects, with the
// interpreter embedded (the package comes from PYTHONPATH).
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "interpreter.hpp"
#include "py_ref.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/core/wire_error.hpp"
#include "tavoro/python/result_records.hpp"
#include "tavoro/python/type_cache.hpp"
#include "tavoro/python/value_conversion.hpp"

namespace tavoro::python {
namespace {

using core::EdnValue;

class EdnToPython : public testing::Test {
 protected:
  static void SetUpTestSuite() { testing_support::start_interpreter(); }

  // Evaluates `expression` with `r` bound to `result` (consumed); true when it holds.
  static bool holds(PyObject* result, const char* expression) {
    PyRef owned = PyRef::steal(result);
    if (!owned) {
      PyErr_Print();
      return false;
    }
    PyRef globals = PyRef::steal(PyDict_New());
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    PyDict_SetItemString(globals.get(), "__builtins__", builtins.get());
    PyDict_SetItemString(globals.get(), "r", owned.get());
    PyRef answer =
        PyRef::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
    if (!answer) {
      PyErr_Print();
      return false;
    }
    return PyObject_IsTrue(answer.get()) == 1;
  }

  // True when `result` is null with an exception of `type` whose text is `message`.
  static bool fails_with(PyObject* result, PyObject* type, const std::string& message) {
    PyRef owned = PyRef::steal(result);
    if (owned || !PyErr_ExceptionMatches(type)) {
      PyErr_Clear();
      return false;
    }
    PyObject* t = nullptr;
    PyObject* v = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyRef text = PyRef::steal(PyObject_Str(v));
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return text && message == PyUnicode_AsUTF8(text.get());
  }

  static EdnValue tagged(const char* tag, EdnValue value) {
    return EdnValue::tagged(tag, std::move(value));
  }
};

TEST_F(EdnToPython, ReservedTagsWithOtherPayloadsBecomeTaggedObjects) {
  EXPECT_TRUE(holds(edn_to_python(tagged("eid", EdnValue::str("7"))),
                    "type(r).__name__ == 'Tagged' and r.tag == 'eid' and r.value == '7'"));
  EXPECT_TRUE(holds(edn_to_python(tagged("inst", EdnValue::str("x"))),
                    "type(r).__name__ == 'Tagged' and r.tag == 'inst'"));
  EXPECT_TRUE(holds(edn_to_python(tagged("bytes", EdnValue::long_value(1))),
                    "type(r).__name__ == 'Tagged' and r.value == 1"));
  EXPECT_TRUE(holds(edn_to_python(tagged("eid", EdnValue::long_value(42))),
                    "type(r).__name__ == 'EntityId' and r.value == 42"));
}

TEST_F(EdnToPython, MalformedDedicatedValuesRaiseValueError) {
  struct Case {
    EdnValue value;
    const char* message;
  };
  const Case cases[] = {
      {tagged("eid", EdnValue::long_value(-1)), "negative entity id from native boundary"},
      {tagged("bytes", EdnValue::str("+5")), "byte value contains invalid hex"},
      {tagged("bytes", EdnValue::str("5g")), "byte value contains invalid hex"},
      {tagged("bytes", EdnValue::str("\xc3\xa9")), "byte value contains invalid hex"},
      {tagged("bytes", EdnValue::str("abc")), "byte value has odd-length hex"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(edn_to_python(c.value), PyExc_ValueError, c.message)) << c.message;
  }
  EXPECT_TRUE(fails_with(edn_to_python(tagged("uuid", EdnValue::str("zz"))), PyExc_ValueError,
                         "badly formed hexadecimal UUID string"));
}

TEST_F(EdnToPython, HexDigitsOfEitherCase) {
  EXPECT_TRUE(holds(edn_to_python(tagged("bytes", EdnValue::str("AbCd"))), "r == b'\\xab\\xcd'"));
  EXPECT_TRUE(holds(edn_to_python(tagged("bytes", EdnValue::str(""))), "r == b''"));
}

TEST_F(EdnToPython, CollectionsInStoredOrder) {
  // A map with two equal keys keeps the later value.
  const EdnValue map = EdnValue::map({{EdnValue::long_value(1), EdnValue::str("a")},
                                      {EdnValue::long_value(1), EdnValue::str("b")}});
  EXPECT_TRUE(holds(edn_to_python(map), "r == {1: 'b'}"));
  const EdnValue set = EdnValue::set({EdnValue::long_value(1), EdnValue::str("x")});
  EXPECT_TRUE(holds(edn_to_python(set), "type(r) is frozenset and r == frozenset({1, 'x'})"));
  const EdnValue list =
      EdnValue::list({EdnValue::keyword(core::parse_keyword("a/b")), EdnValue::symbol("s")});
  EXPECT_TRUE(holds(edn_to_python(list),
                    "type(r).__name__ == 'EdnList' and type(r.items) is list and "
                    "r.items[0].value == 'a/b' and r.items[1].value == 's'"));
  const EdnValue vector_key =
      EdnValue::map({{EdnValue::vector({EdnValue::long_value(1)}), EdnValue::nil()}});
  PyObject* unhashable = edn_to_python(vector_key);
  EXPECT_EQ(unhashable, nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
  PyErr_Clear();
}

TEST_F(EdnToPython, NormalisationOutReportsUndecodableValuesAsValueError) {
  EdnValue deep = EdnValue::long_value(1);
  for (int i = 0; i < 513; ++i)
    deep = EdnValue::vector({deep});
  EXPECT_TRUE(fails_with(edn_to_python_normalized(deep), PyExc_ValueError,
                         "wire nesting deeper than 512 levels"));
  // A lone text fails as decoding it would.
  EXPECT_TRUE(fails_with(edn_to_python_normalized(EdnValue::str("a\xff")), PyExc_ValueError,
                         core::display_wire_error(core::WireError::invalid_utf8())));
  EXPECT_TRUE(holds(edn_to_python_normalized(EdnValue::double_value(-0.0)), "str(r) == '-0.0'"));
  // The codec sorts what it decodes: a map built out of order reaches Python in key order.
  const EdnValue map =
      EdnValue::map({{EdnValue::str("b"), EdnValue::nil()}, {EdnValue::str("a"), EdnValue::nil()}});
  EXPECT_TRUE(holds(edn_to_python_normalized(map), "list(r) == ['a', 'b']"));
  // Among numbers, wherever it stands (numbers are looked at in groups, then one by one), a bad
  // text still fails and a map is still sorted.
  for (std::size_t at = 0; at < 6; ++at) {
    std::vector<EdnValue> bad(6, EdnValue::long_value(7));
    std::vector<EdnValue> sorted(6, EdnValue::double_value(0.5));
    bad[at] = EdnValue::str("a\xff");
    sorted[at] = map;
    EXPECT_TRUE(fails_with(edn_to_python_normalized(EdnValue::vector(bad)), PyExc_ValueError,
                           core::display_wire_error(core::WireError::invalid_utf8())))
        << at;
    EXPECT_TRUE(holds(edn_to_python_normalized(EdnValue::vector(sorted)),
                      "[list(x) for x in r if isinstance(x, dict)] == [['a', 'b']]"))
        << at;
  }
}

// Random EDN values of every variant, with what the codec changes on its trip: maps out of key
// order and with equal keys, sets out of order and with equal items, keywords whose text splits
// differently when read back, texts that are not UTF-8, values nested past any depth that is
// looked at before the trip, and the reserved tags with good and bad payloads.
class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed) : random_(seed) {}

  EdnValue value(int depth) {
    const int kind = below(depth > 0 ? 12 : 6);
    switch (kind) {
      case 0:
        return below(2) == 0 ? EdnValue::nil() : EdnValue::boolean(below(2) == 0);
      case 1:
        return EdnValue::long_value(below(5) - 2);
      case 2: {
        const double doubles[] = {1.0, -0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 0.5};
        return EdnValue::double_value(doubles[below(5)]);
      }
      case 3:
        return EdnValue::str(text());
      case 4:
        return EdnValue::keyword(keyword());
      case 5:
        return EdnValue::symbol(text());
      case 6:
        return EdnValue::list(values(depth));
      case 7:
        return EdnValue::vector(values(depth));
      case 8: {
        std::vector<core::EdnEntry> entries;
        for (int i = below(5); i > 0; --i)
          entries.emplace_back(value(depth - 1 - below(2)), value(depth - 1));
        return EdnValue::map(std::move(entries));
      }
      case 9:
        return EdnValue::set(values(depth));
      case 10:
        return boundary_value(depth);
      default:
        return EdnValue::tagged(below(2) == 0 ? "t" : "a/b", value(depth - 1));
    }
  }

 private:
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::vector<EdnValue> values(int depth) {
    std::vector<EdnValue> out;
    for (int i = below(5); i > 0; --i)
      out.push_back(value(depth - 1));
    return out;
  }

  std::string text() {
    const char* texts[] = {"a", "b", "ab", "", "a/b", "\xc3\xa9", "x\xff", "Ivan"};
    // Invalid UTF-8 only now and then, so that most values get past it.
    return texts[below(below(10) == 0 ? 8 : 6)];
  }

  core::Keyword keyword() {
    const std::optional<std::string> spaces[] = {std::nullopt, "p", "", "a/b", "q\xff"};
    const char* names[] = {"x", "y", "a/b", "", "/", "n/"};
    core::Keyword k;
    const bool odd = below(4) == 0;
    k.ns = spaces[below(odd ? 5 : 2)];
    k.name = names[below(odd ? 6 : 2)];
    return k;
  }

  EdnValue boundary_value(int depth) {
    switch (below(5)) {
      case 0:
        return tagged("eid", below(4) == 0 ? EdnValue::long_value(-1) : EdnValue::long_value(7));
      case 1:
        return tagged("inst", EdnValue::long_value(below(3) * 1001 - 1001));
      case 2:
        return tagged("uuid",
                      EdnValue::str(below(3) == 0 ? "zz" : "0123456789abcdef0123456789abcdef"));
      case 3:
        return tagged("bytes", EdnValue::str(below(3) == 0 ? "abc" : "00ff"));
      default:
        return tagged("eid", value(depth - 1));
    }
  }

  static EdnValue tagged(const char* tag, EdnValue value) {
    return EdnValue::tagged(tag, std::move(value));
  }

  std::mt19937 random_;
};

// What `convert` gives: the object, or the type and text of the exception it raised.
struct Outcome {
  PyRef object;
  PyRef error_type;
  std::string error_text;
};

template <class Convert>
Outcome outcome_of(Convert convert) {
  Outcome out;
  out.object = PyRef::steal(convert());
  if (out.object) return out;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  out.error_type = PyRef::steal(type);
  PyRef text = PyRef::steal(PyObject_Str(value));
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  out.error_text = text ? PyUnicode_AsUTF8(text.get()) : "?";
  return out;
}

// Python objects alike in type, value, dict order and set members, all the way down.
constexpr const char* kAlike = R"(
import dataclasses, math

def alike(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, dict):
        return alike(list(a.items()), list(b.items()))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(alike(x, y) for x, y in zip(a, b))
    if isinstance(a, frozenset):
        # Iteration order follows hashes, and a NaN hashes by identity.
        return len(a) == len(b) and all(any(alike(x, y) for y in b) for x in a)
    if dataclasses.is_dataclass(a):
        return alike(dataclasses.astuple(a), dataclasses.astuple(b))
    return a == b
)";

// Converting a value as it stands gives what converting its trip through the codec gives: the
// same objects, or the same exception, whichever way conversion takes.
TEST_F(EdnToPython, NormalisationOutMatchesTheTripThroughTheCodec) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyDict_SetItemString(globals.get(), "__builtins__", builtins.get());
  PyRef defined = PyRef::steal(PyRun_String(kAlike, Py_file_input, globals.get(), globals.get()));
  ASSERT_TRUE(defined) << (PyErr_Print(), "");
  PyObject* alike = PyDict_GetItemString(globals.get(), "alike");  // borrowed
  RandomValues random(42);
  std::vector<EdnValue> values;
  for (int i = 0; i < 3000; ++i)
    values.push_back(random.value(4));
  // Deeper than conversion looks before the trip: it is taken, and still decodes.
  EdnValue deep =
      EdnValue::map({{EdnValue::str("b"), EdnValue::nil()}, {EdnValue::str("a"), EdnValue::nil()}});
  for (int i = 0; i < 100; ++i)
    deep = EdnValue::vector({deep});
  values.push_back(deep);
  // Larger maps and sets out of order, with equal keys and items.
  std::vector<core::EdnEntry> entries;
  std::vector<EdnValue> items;
  for (int i = 0; i < 40; ++i) {
    entries.emplace_back(EdnValue::long_value((40 - i) % 13), EdnValue::long_value(i));
    items.push_back(EdnValue::str(std::string(1, static_cast<char>('z' - i % 17))));
  }
  values.push_back(EdnValue::map(entries));
  values.push_back(EdnValue::set(items));
  int compared_objects = 0;
  for (const EdnValue& value : values) {
    const Outcome direct = outcome_of([&] { return edn_to_python_normalized(value); });
    const Outcome trip = outcome_of([&]() -> PyObject* {
      auto decoded = core::decode_wire(core::encode_wire(value));
      if (!decoded) {
        PyErr_SetString(PyExc_ValueError, core::display_wire_error(decoded.error()).c_str());
        return nullptr;
      }
      return edn_to_python(*decoded);
    });
    const std::string shown = core::edn_debug_string(value);
    ASSERT_EQ(static_cast<bool>(direct.object), static_cast<bool>(trip.object)) << shown;
    if (!trip.object) {
      EXPECT_EQ(direct.error_type.get(), trip.error_type.get()) << shown;
      EXPECT_EQ(direct.error_text, trip.error_text) << shown;
      continue;
    }
    PyRef same = PyRef::steal(
        PyObject_CallFunctionObjArgs(alike, direct.object.get(), trip.object.get(), nullptr));
    ASSERT_TRUE(same) << (PyErr_Print(), shown);
    EXPECT_EQ(PyObject_IsTrue(same.get()), 1) << shown;
    ++compared_objects;
  }
  // Most values convert, so the comparison covers objects and not only errors.
  EXPECT_GT(compared_objects, 1000);
}

// A value that the trip refuses fails with the codec's error, also when conversion would have
// failed on something met earlier.
TEST_F(EdnToPython, TheCodecsErrorComesBeforeAnyOther) {
  const std::string invalid = core::display_wire_error(core::WireError::invalid_utf8());
  const EdnValue values[] = {
      EdnValue::vector({tagged("eid", EdnValue::long_value(-1)), EdnValue::str("a\xff")}),
      EdnValue::map({{EdnValue::keyword(core::make_keyword("p", "x")), EdnValue::nil()},
                     {EdnValue::keyword(core::make_keyword("q\xff", "y")), EdnValue::nil()}}),
      EdnValue::set({EdnValue::vector({}), EdnValue::symbol("\xff")}),
  };
  for (const EdnValue& value : values)
    EXPECT_TRUE(fails_with(edn_to_python_normalized(value), PyExc_ValueError, invalid))
        << core::edn_debug_string(value);
}

// Python values of every kind the boundary takes, drawn at random: nested containers, map keys
// and set items of several variants that sort against each other, keywords whose text splits in
// every way, the package's classes and the dedicated types.
constexpr const char* kRandomPythonValues = R"(
import datetime, random, uuid
from tavoro.values import EdnList, EntityId, Keyword, Symbol, Tagged

def scalar(r):
    return r.choice([None, True, False, 0, -1, 7, 2**63 - 1, -2**63, 0.0, -0.0, float("nan"),
                     1.5, "", "a", "\u00e9", "a/b", "\0", b"", b"\x00\xff", EntityId(5),
                     Keyword("a"), Keyword("ns/x"), Keyword("a/b/c"), Keyword("/"), Keyword("a/"),
                     Symbol("?e"), uuid.UUID(int=r.getrandbits(128)),
                     datetime.datetime(2020, 1, 1, 0, 0, 0, 1500, tzinfo=datetime.timezone.utc)])

def key(r, depth):
    if depth <= 0 or r.random() < 0.6:
        return scalar(r)
    if r.random() < 0.5:
        return tuple(key(r, depth - 1) for _ in range(r.randrange(3)))
    return frozenset(key(r, depth - 1) for _ in range(r.randrange(3)))

def value(r, depth):
    if depth <= 0 or r.random() < 0.3:
        return scalar(r)
    kind = r.randrange(6)
    items = [value(r, depth - 1) for _ in range(r.randrange(5))]
    if kind == 0:
        return items
    if kind == 1:
        return EdnList(items)
    if kind == 2:
        return Tagged("t", items)
    if kind == 3:
        return {key(r, depth - 1): v for v in items}
    return {key(r, depth - 1) for _ in items} if kind == 4 else tuple(items)

values = [value(random.Random(seed), 4) for seed in range(2000)]
)";

// What goes in is what the trip through the codec would give back: converting a Python value
// already gives its decoded form, map entries and set items in the decoder's order included.
TEST_F(EdnToPython, NormalisationInGivesTheDecodedForm) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyDict_SetItemString(globals.get(), "__builtins__", builtins.get());
  PyRef made =
      PyRef::steal(PyRun_String(kRandomPythonValues, Py_file_input, globals.get(), globals.get()));
  ASSERT_TRUE(made) << (PyErr_Print(), "");
  PyObject* values = PyDict_GetItemString(globals.get(), "values");  // borrowed
  for (Py_ssize_t i = 0; i < PyList_Size(values); ++i) {
    const std::optional<EdnValue> value = python_to_edn_normalized(PyList_GetItem(values, i));
    ASSERT_TRUE(value.has_value()) << (PyErr_Print(), i);
    auto decoded = core::decode_wire(core::encode_wire(*value));
    ASSERT_TRUE(decoded.has_value()) << i;
    EXPECT_TRUE(core::edn_eq(*decoded, *value)) << core::edn_debug_string(*value);
  }
}

TEST_F(EdnToPython, InstantsFloorToTheSecondAndKeepTheMilliseconds) {
  EXPECT_TRUE(
      holds(unix_millis_to_datetime(-1), "r.isoformat() == '1969-12-31T23:59:59.999000+00:00'"));
  EXPECT_TRUE(
      holds(unix_millis_to_datetime(-1000), "r.isoformat() == '1969-12-31T23:59:59+00:00'"));
  EXPECT_TRUE(
      holds(unix_millis_to_datetime(1999), "r.isoformat() == '1970-01-01T00:00:01.999000+00:00'"));
  PyObject* far = unix_millis_to_datetime(INT64_MAX);
  EXPECT_EQ(far, nullptr);
  EXPECT_NE(PyErr_Occurred(), nullptr);
  PyErr_Clear();
}

TEST_F(EdnToPython, RecordsArePositional) {
  const PythonTypeCache* cache = python_type_cache();
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(holds(new_db_stats_object(*cache, UINT64_MAX, 2, 3, 4),
                    "tuple(r) == (2**64 - 1, 2, 3, 4) if isinstance(r, tuple) else "
                    "(r.basis_t, r.datom_count, r.entity_count, r.attribute_count) == "
                    "(2**64 - 1, 2, 3, 4)"));
  EXPECT_TRUE(holds(new_datom_object(*cache, 1, 2, PyUnicode_FromString("v"), 3, true),
                    "(r.e, r.a, r.v, r.tx, r.added) == (1, 2, 'v', 3, True)"));
  EXPECT_TRUE(holds(new_tx_report_data_object(*cache, 1, 2, unix_millis_to_datetime(0),
                                              PyDict_New(), Py_NewRef(Py_None)),
                    "(r.basis_before, r.basis_t, r.tempids, r.db_after) == (1, 2, {}, None)"));
  // A failed argument fails the build and releases the others.
  EXPECT_EQ(new_datom_object(*cache, 1, 2, nullptr, 3, false), nullptr);
  PyErr_Clear();
}

// Conversion keeps names and an argument tuple between calls; none of them may outlive the
// interpreter that made them. In a process that finalises the interpreter and starts another one,
// converting again ends in an object or a Python exception (the class cache still holds the first
// interpreter's classes), never in a crash, and the collector walks its lists unharmed. Run in a
// child process, which may finalise its own interpreter.
TEST_F(EdnToPython, SurvivesTheInterpreterStartedAnew) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto convert_all = [] {
    const EdnValue values[] = {
        EdnValue::keyword(core::parse_keyword("person/name")),
        tagged("eid", EdnValue::long_value(42)),
        tagged("inst", EdnValue::long_value(1'999)),
        tagged("uuid", EdnValue::str("0123456789abcdef0123456789abcdef")),
    };
    for (int round = 0; round < 3; ++round) {
      for (const EdnValue& value : values) {
        PyObject* object = edn_to_python(value);
        if ((object == nullptr) != (PyErr_Occurred() != nullptr)) return false;
        Py_XDECREF(object);
        PyErr_Clear();
      }
    }
    return PyRun_SimpleString("import gc; gc.collect(); gc.get_objects()") == 0;
  };
  EXPECT_EXIT(
      {
        bool ok = convert_all();
        ok = Py_FinalizeEx() == 0 && ok;
        Py_InitializeEx(0);
        ok = convert_all() && ok;
        ok = Py_FinalizeEx() == 0 && ok;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavoro::python
