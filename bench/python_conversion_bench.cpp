// The cost of crossing the Python boundary with values, each against a reference measured in the
// same run:
// - edn_to_python_normalized per value against decode_wire alone, for one int, float or string,
//   and per item of a vector of 1,000 of them; for ints and floats also the bare cost of making
//   the Python objects (alone and in a list), which no conversion can go below;
// - objects built through the package's classes (Keyword, EntityId) and datetime against calling
//   the same classes directly with arguments prepared beforehand; for keywords also the bare cost
//   of making each text and calling the class with it, which no conversion can go below;
// - python_to_edn_normalized of a scalar against encode_wire + decode_wire of its EDN value.
// The interpreter is embedded; the package is imported from the source tree.
#include <Python.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavoro/core/wire_codec.hpp"
#include "tavoro/python/type_cache.hpp"
#include "tavoro/python/value_conversion.hpp"

namespace {

using tavoro::core::EdnValue;
namespace py = tavoro::python;

constexpr int kBatch = 1000;

void start_interpreter() {
  if (Py_IsInitialized()) return;
  Py_InitializeEx(0);
  PyObject* sys_path = PySys_GetObject("path");  // borrowed
  PyObject* dir = PyUnicode_FromString(TAVORO_PYTHON_DIR);
  PyList_Insert(sys_path, 0, dir);
  Py_DECREF(dir);
  if (py::python_type_cache() == nullptr) {
    PyErr_Print();
    std::abort();
  }
}

const py::PythonTypeCache& cache() {
  start_interpreter();
  return *py::python_type_cache();
}

enum Kind { kLong, kDouble, kStr };

EdnValue scalar(int kind, int i) {
  switch (kind) {
    case kLong:
      return EdnValue::long_value((std::int64_t{1} << 40) + i * 7919);
    case kDouble:
      return EdnValue::double_value(i * 0.37);
    default:
      return EdnValue::str("customer name " + std::to_string(i));
  }
}

EdnValue batch(int kind) {
  std::vector<EdnValue> items;
  for (int i = 0; i < kBatch; ++i)
    items.push_back(scalar(kind, i));
  return EdnValue::vector(std::move(items));
}

void set_label(benchmark::State& state) {
  static const char* names[] = {"long", "double", "str"};
  state.SetLabel(names[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_EdnToPythonNormalized(benchmark::State& state) {
  start_interpreter();
  const EdnValue value = batch(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PyObject* object = py::edn_to_python_normalized(value);
    benchmark::DoNotOptimize(object);
    Py_DECREF(object);
  }
  set_label(state);
}
BENCHMARK(BM_EdnToPythonNormalized)->DenseRange(kLong, kStr);

void BM_DecodeWireOnly(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes =
      tavoro::core::encode_wire(batch(static_cast<int>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(tavoro::core::decode_wire(bytes));
  set_label(state);
}
BENCHMARK(BM_DecodeWireOnly)->DenseRange(kLong, kStr);

// The floor under the vector conversion of longs and doubles: making and releasing the same 1,000
// Python ints or floats, without a value walk or any other conversion work; with the second
// argument 1 they are also put into a list, as the conversion's result holds them.
void BM_PythonNumbersOnly(benchmark::State& state) {
  start_interpreter();
  const int kind = static_cast<int>(state.range(0));
  const bool in_list = state.range(1) != 0;
  std::vector<EdnValue> values;
  for (int i = 0; i < kBatch; ++i)
    values.push_back(scalar(kind, i));
  std::vector<std::int64_t> longs;
  std::vector<double> doubles;
  for (const EdnValue& value : values) {
    if (kind == kLong)
      longs.push_back(value.as_long());
    else
      doubles.push_back(value.as_double());
  }
  std::vector<PyObject*> objects(kBatch);
  for (auto _ : state) {
    if (kind == kLong) {
      for (int i = 0; i < kBatch; ++i)
        objects[i] = PyLong_FromLongLong(longs[i]);
    } else {
      for (int i = 0; i < kBatch; ++i)
        objects[i] = PyFloat_FromDouble(doubles[i]);
    }
    if (in_list) {
      PyObject* list = PyList_New(kBatch);
      for (int i = 0; i < kBatch; ++i)
        PyList_SetItem(list, i, objects[i]);
      benchmark::DoNotOptimize(list);
      Py_DECREF(list);
    } else {
      benchmark::DoNotOptimize(objects.data());
      for (PyObject* object : objects)
        Py_DECREF(object);
    }
  }
  set_label(state);
}
BENCHMARK(BM_PythonNumbersOnly)->ArgsProduct({{kLong, kDouble}, {0, 1}});

// The same two for one scalar at a time, the way single results and datom values cross.
void BM_EdnToPythonNormalizedOne(benchmark::State& state) {
  start_interpreter();
  const EdnValue value = scalar(static_cast<int>(state.range(0)), 17);
  for (auto _ : state) {
    PyObject* object = py::edn_to_python_normalized(value);
    benchmark::DoNotOptimize(object);
    Py_DECREF(object);
  }
  set_label(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EdnToPythonNormalizedOne)->DenseRange(kLong, kStr);

void BM_DecodeWireOnlyOne(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes =
      tavoro::core::encode_wire(scalar(static_cast<int>(state.range(0)), 17));
  for (auto _ : state)
    benchmark::DoNotOptimize(tavoro::core::decode_wire(bytes));
  set_label(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeWireOnlyOne)->DenseRange(kLong, kStr);

enum ClassKind { kKeyword, kEntityId, kDatetime };

EdnValue class_value(int kind, int i) {
  switch (kind) {
    case kKeyword:
      return EdnValue::keyword(tavoro::core::parse_keyword("person/attr-" + std::to_string(i)));
    case kEntityId:
      return EdnValue::tagged("eid", EdnValue::long_value((std::int64_t{2} << 42) + i));
    default:
      return EdnValue::tagged("inst", EdnValue::long_value(1'700'000'000'000 + i * 1001));
  }
}

void set_class_label(benchmark::State& state) {
  static const char* names[] = {"Keyword", "EntityId", "datetime"};
  state.SetLabel(names[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BuildThroughConversion(benchmark::State& state) {
  start_interpreter();
  std::vector<EdnValue> values;
  for (int i = 0; i < kBatch; ++i)
    values.push_back(class_value(static_cast<int>(state.range(0)), i));
  for (auto _ : state) {
    for (const EdnValue& value : values) {
      PyObject* object = py::edn_to_python(value);
      benchmark::DoNotOptimize(object);
      Py_DECREF(object);
    }
  }
  set_class_label(state);
}
BENCHMARK(BM_BuildThroughConversion)->DenseRange(kKeyword, kDatetime);

// The same objects from the same classes, with every argument made beforehand.
void BM_BuildDirectly(benchmark::State& state) {
  const py::PythonTypeCache& c = cache();
  const int kind = static_cast<int>(state.range(0));
  std::vector<PyObject*> args;
  std::vector<PyObject*> micros;
  PyObject* tz = PyDict_New();
  PyDict_SetItemString(tz, "tz", c.utc);
  PyObject* fromtimestamp = PyObject_GetAttrString(c.datetime_class, "fromtimestamp");
  for (int i = 0; i < kBatch; ++i) {
    if (kind == kKeyword) {
      args.push_back(
          PyTuple_Pack(1, PyUnicode_FromString(("person/attr-" + std::to_string(i)).c_str())));
    } else if (kind == kEntityId) {
      args.push_back(Py_BuildValue("(L)", (std::int64_t{2} << 42) + i));
    } else {
      const std::int64_t ms = 1'700'000'000'000 + i * 1001;
      args.push_back(Py_BuildValue("(L)", ms / 1000));
      micros.push_back(Py_BuildValue("{s:L}", "microsecond", (ms % 1000) * 1000));
    }
  }
  PyObject* cls = kind == kKeyword ? c.keyword_class : c.entity_id_class;
  PyObject* empty = PyTuple_New(0);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      PyObject* object = nullptr;
      if (kind == kDatetime) {
        PyObject* whole = PyObject_Call(fromtimestamp, args[i], tz);
        PyObject* replace = PyObject_GetAttrString(whole, "replace");
        object = PyObject_Call(replace, empty, micros[i]);
        Py_DECREF(replace);
        Py_DECREF(whole);
      } else {
        object = PyObject_Call(cls, args[i], nullptr);
      }
      benchmark::DoNotOptimize(object);
      Py_DECREF(object);
    }
  }
  set_class_label(state);
}
BENCHMARK(BM_BuildDirectly)->DenseRange(kKeyword, kDatetime);

// The floor under building Keywords through conversion: the text of each keyword made into a str
// and the class called with it in one reused argument tuple, without a value walk, a class lookup
// or anything else that conversion does.
void BM_BuildKeywordFromText(benchmark::State& state) {
  const py::PythonTypeCache& c = cache();
  std::vector<std::string> texts;
  for (int i = 0; i < kBatch; ++i)
    texts.push_back("person/attr-" + std::to_string(i));
  PyObject* args = PyTuple_New(1);
  PyTuple_SetItem(args, 0, Py_NewRef(Py_None));
  for (auto _ : state) {
    for (const std::string& text : texts) {
      PyTuple_SetItem(
          args, 0,
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
      PyObject* object = PyObject_Call(c.keyword_class, args, nullptr);
      PyTuple_SetItem(args, 0, Py_NewRef(Py_None));
      benchmark::DoNotOptimize(object);
      Py_DECREF(object);
    }
  }
  Py_DECREF(args);
  state.SetLabel("Keyword");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BuildKeywordFromText);

PyObject* python_scalar(int kind) {
  switch (kind) {
    case kLong:
      return PyLong_FromLongLong(std::int64_t{1} << 40);
    case kDouble:
      return PyFloat_FromDouble(0.37);
    default:
      return PyUnicode_FromString("customer name 17");
  }
}

void BM_PythonToEdnNormalized(benchmark::State& state) {
  start_interpreter();
  PyObject* object = python_scalar(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(py::python_to_edn_normalized(object));
  Py_DECREF(object);
  set_label(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PythonToEdnNormalized)->DenseRange(kLong, kStr);

void BM_EncodeDecodeOnly(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const EdnValue value = kind == kStr    ? EdnValue::str("customer name 17")
                         : kind == kLong ? EdnValue::long_value(std::int64_t{1} << 40)
                                         : EdnValue::double_value(0.37);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavoro::core::decode_wire(tavoro::core::encode_wire(value)));
  }
  set_label(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecodeOnly)->DenseRange(kLong, kStr);

}  // namespace

BENCHMARK_MAIN();
