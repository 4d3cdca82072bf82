// EDN values that only the native side can produce, turned into Python objects, with the
// interpreter embedded (the package comes from PYTHONPATH).
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "interpreter.hpp"
#include "py_ref.hpp"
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
