// The cost of crossing the Python boundary with values, each against a reference measured in the
// same run:
// - edn_to_python_normalized per value against decode_wire alone, for one int, float or string,
//   and per item of a vector of 1,000 of them; for ints and floats also the bare cost of making
//   the Python objects (alone and in a list), which no conversion can go below;
// - objects built through the package's classes (Keyword, EntityId) and datetime against calling
//   the same classes directly with arguments prepared beforehand; for keywords also the bare cost
//   of making each text and calling the class with it, which no conversion can go below;
// - python_to_edn_normalized of a scalar against encode_wire + decode_wire of its EDN value;
// - whole query answers of the people database (100,000 people: joins, a large relation, a nested
//   pull), with the collector on and paused, against the floor of making the same Python objects
//   from prepared data (containers, texts and ints made afresh, Keywords shared), which no
//   conversion can go below.
// The interpreter is embedded; the package is imported from the source tree.
#include <Python.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "edn_reader.hpp"
#include "people_db.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/python/type_cache.hpp"
#include "tavoro/python/value_conversion.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/run_query.hpp"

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

// The people queries whose answers cross the boundary, with their rule texts (empty: none).
struct PeopleQuery {
  const char* query;
  const char* rules;
};

const PeopleQuery kPeopleQueries[] = {
    {"[:find ?e ?a :where [?e :person/name \"Ivan\"] [?e :person/age ?a]]", ""},
    {"[:find ?e ?f ?c :where [?e :person/name \"Ivan\"] [?e :person/friend ?f]"
     " [?f :person/age ?fa] [(> ?fa 50)] [?f :person/city ?c]]",
     ""},
    {"[:find ?e :in $ % :where [?m :person/id 1] (reports ?m ?e)]",
     "[[(reports ?m ?e) [?e :person/manager ?m]]"
     " [(reports ?m ?e) [?x :person/manager ?m] (reports ?x ?e)]]"},
    {"[:find (pull ?e [:person/name {:person/friend [:person/name :person/age"
     " {:person/friend [:person/name]}]}]) :where [?e :person/name \"Ivan\"]]",
     ""},
};
const char* const kPeopleQueryNames[] = {"IvanAges", "OlderFriendsCities", "ReportsToOne",
                                         "IvanPull"};

// The answer of people query `which` on 100,000 people, computed once.
const EdnValue& people_answer(std::int64_t which) {
  static std::unique_ptr<const tavoro::db::Db> database;
  static std::map<std::int64_t, EdnValue> answers;
  if (auto found = answers.find(which); found != answers.end()) return found->second;
  if (!database) {
    database = std::make_unique<const tavoro::db::Db>(
        tavoro::testing::build_people_db(tavoro::testing::generate_people(100000)));
  }
  const PeopleQuery& q = kPeopleQueries[which];
  auto parsed = tavoro::query::parse_query(tavoro::testing::edn(q.query));
  if (!parsed) throw std::runtime_error(parsed.error().message());
  const bool has_rules = *q.rules != '\0';
  const tavoro::query::QueryInput given[] = {
      tavoro::query::QueryInput::database(*database),
      tavoro::query::QueryInput::edn(tavoro::testing::edn(has_rules ? q.rules : "[]"))};
  auto output = tavoro::query::run_query(
      *parsed, std::span<const tavoro::query::QueryInput>(given, has_rules ? 2 : 1), {});
  if (!output) throw std::runtime_error(output.error().message());
  return answers.emplace(which, std::move(output->value)).first->second;
}

// The conversion of whole answers. With the second argument 1 the collector is paused around it,
// as the module's result paths do; with 0 it stays on throughout.
void BM_ConvertAnswer(benchmark::State& state) {
  start_interpreter();
  const EdnValue& answer = people_answer(state.range(0));
  const bool paused = state.range(1) != 0;
  for (auto _ : state) {
    if (paused) PyGC_Disable();
    PyObject* object = py::edn_to_python_normalized(answer);
    if (paused) PyGC_Enable();
    if (object == nullptr) {
      PyErr_Print();
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(object);
    Py_DECREF(object);
  }
  state.SetLabel(kPeopleQueryNames[state.range(0)]);
}
BENCHMARK(BM_ConvertAnswer)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

// How to make a converted answer again from prepared data: its containers, texts and ints in
// order of a walk, each text once (later places take the object made first, as conversion shares
// them), and every other object (Keywords) shared as it is.
class Recipe {
 public:
  explicit Recipe(PyObject* object) { add(object); }

  PyObject* make() const {
    std::vector<PyObject*> texts;
    std::size_t next = 0;
    return make(next, texts);
  }

 private:
  enum class Kind { kList, kDict, kText, kSeenText, kInt, kShared };
  struct Step {
    Kind kind;
    std::int64_t number = 0;  // items, entries, a long, or the index of a text made before
    std::string text;
    PyObject* object = nullptr;  // borrowed from the converted answer
  };

  void add(PyObject* object) {
    if (PyList_Check(object)) {
      const Py_ssize_t size = PyList_Size(object);
      steps_.push_back({Kind::kList, size, {}, nullptr});
      for (Py_ssize_t i = 0; i < size; ++i)
        add(PyList_GetItem(object, i));
    } else if (PyDict_Check(object)) {
      steps_.push_back({Kind::kDict, PyDict_Size(object), {}, nullptr});
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(object, &position, &key, &value)) {
        add(key);
        add(value);
      }
    } else if (PyUnicode_Check(object)) {
      auto [seen, fresh] = texts_.emplace(object, texts_.size());
      if (!fresh) {
        steps_.push_back({Kind::kSeenText, static_cast<std::int64_t>(seen->second), {}, nullptr});
        return;
      }
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(object, &size);
      steps_.push_back(
          {Kind::kText, 0, std::string(text, static_cast<std::size_t>(size)), nullptr});
    } else if (PyLong_Check(object)) {
      steps_.push_back({Kind::kInt, PyLong_AsLongLong(object), {}, nullptr});
    } else {
      steps_.push_back({Kind::kShared, 0, {}, object});
    }
  }

  PyObject* make(std::size_t& next, std::vector<PyObject*>& texts) const {
    const Step& step = steps_[next++];
    switch (step.kind) {
      case Kind::kList: {
        PyObject* list = PyList_New(step.number);
        for (Py_ssize_t i = 0; i < step.number; ++i)
          PyList_SetItem(list, i, make(next, texts));
        return list;
      }
      case Kind::kDict: {
        PyObject* dict = PyDict_New();
        for (std::int64_t i = 0; i < step.number; ++i) {
          PyObject* key = make(next, texts);
          PyObject* value = make(next, texts);
          PyDict_SetItem(dict, key, value);
          Py_DECREF(key);
          Py_DECREF(value);
        }
        return dict;
      }
      case Kind::kText:
        texts.push_back(PyUnicode_DecodeUTF8(step.text.data(),
                                             static_cast<Py_ssize_t>(step.text.size()), nullptr));
        return texts.back();
      case Kind::kSeenText:
        return Py_NewRef(texts[static_cast<std::size_t>(step.number)]);
      case Kind::kInt:
        return PyLong_FromLongLong(step.number);
      case Kind::kShared:
        return Py_NewRef(step.object);
    }
    return nullptr;
  }

  std::vector<Step> steps_;
  std::map<PyObject*, std::size_t> texts_;
};

// The floor under converting an answer: making the same Python objects from prepared data, with
// the collector paused as the conversion has it.
void BM_AnswerObjectsOnly(benchmark::State& state) {
  start_interpreter();
  PyObject* converted = py::edn_to_python_normalized(people_answer(state.range(0)));
  const Recipe recipe(converted);
  for (auto _ : state) {
    PyGC_Disable();
    PyObject* object = recipe.make();
    PyGC_Enable();
    benchmark::DoNotOptimize(object);
    Py_DECREF(object);
  }
  Py_DECREF(converted);
  state.SetLabel(kPeopleQueryNames[state.range(0)]);
}
BENCHMARK(BM_AnswerObjectsOnly)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
