// The interpreter's floor under the people queries' answers in Python: what it costs only to
// create the objects a caller receives, which no conversion can go below. Each query's result is
// computed by the engine once, untimed, and laid out as a flat list of steps; the timed part makes
// from those steps, with the interpreter's bare calls, a list per vector, a dict per map (keys
// inserted through the dict's own hashing), an int, float or str per scalar, and for a keyword
// the package's Keyword object made once beforehand per distinct keyword, as a bounded cache of
// them would give it. There is no value walk, no wire round trip and no call into Python code but
// the keys' hashing, and the cyclic collector is off. Releasing the objects is not timed. The
// hand-off to the runtime and back, the other part of a call's floor, is measured by
// bench/python_queries.py, which runs this program.
//
// CollectorPass times what the collector spends on those objects when it next runs over them,
// shown beside the floor: a conversion that pauses the collector leaves it that one pass.
//
// OneRowEngine times the engine on a one-row query, parsing included: the work inside the
// per-call cost of a one-row query through Python.
#include <Python.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edn_reader.hpp"
#include "people_db.hpp"
#include "people_queries.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/query/plan/query_parser.hpp"
#include "tavoro/query/run_query.hpp"

namespace {

using tavoro::core::EdnKind;
using tavoro::core::EdnValue;
using tavoro::testing::edn;
using namespace tavoro::testing::people_queries;
namespace query = tavoro::query;

constexpr const char* kOneRow = "[:find ?e :where [?e :person/id 7]]";

// The package's Keyword class, from the source tree.
PyObject* keyword_class() {
  static PyObject* cls = [] {
    Py_InitializeEx(0);
    PyObject* sys_path = PySys_GetObject("path");  // borrowed
    PyObject* dir = PyUnicode_FromString(TAVORO_PYTHON_DIR);
    PyList_Insert(sys_path, 0, dir);
    Py_DECREF(dir);
    PyObject* values = PyImport_ImportModule("tavoro.values");
    PyObject* found = values != nullptr ? PyObject_GetAttrString(values, "Keyword") : nullptr;
    if (found == nullptr) {
      PyErr_Print();
      std::abort();
    }
    Py_DECREF(values);
    return found;
  }();
  return cls;
}

query::QueryOutput run_once(const char* text, const char* rules, std::uint64_t people) {
  const auto parsed = query::parse_query(edn(text));
  if (!parsed) throw std::runtime_error(parsed.error().message());
  const query::QueryInput given[] = {
      query::QueryInput::database(tavoro::testing::shared_people_db(people)),
      query::QueryInput::edn(edn(rules != nullptr ? rules : "[]"))};
  auto output = query::run_query(*parsed, std::span(given, rules != nullptr ? 2 : 1), {});
  if (!output) throw std::runtime_error(output.error().message());
  return *std::move(output);
}

// One object to make: a scalar, or a container followed by its items (a dict's as key, value).
struct Step {
  enum class Kind : std::uint8_t { Shared, Long, Double, Str, List, Dict };
  Kind kind = Kind::Shared;
  std::size_t count = 0;
  std::int64_t number = 0;
  double real = 0;
  std::string_view text{};     // into the engine's result, which outlives the steps
  PyObject* shared = nullptr;  // borrowed: None, a bool, or a prepared Keyword
};

class StepPlan {
 public:
  explicit StepPlan(const EdnValue& value) { add(value); }
  StepPlan(const StepPlan&) = delete;
  StepPlan& operator=(const StepPlan&) = delete;
  ~StepPlan() {
    for (auto& [text, object] : keywords_)
      Py_DECREF(object);
  }
  [[nodiscard]] std::span<const Step> steps() const { return steps_; }

 private:
  void add(const EdnValue& value) {
    switch (value.kind()) {
      case EdnKind::Nil:
        return shared(Py_None);
      case EdnKind::Bool:
        return shared(value.as_bool() ? Py_True : Py_False);
      case EdnKind::Long:
        return steps_.push_back({.kind = Step::Kind::Long, .number = value.as_long()});
      case EdnKind::Double:
        return steps_.push_back({.kind = Step::Kind::Double, .real = value.as_double()});
      case EdnKind::Str:
        return steps_.push_back({.kind = Step::Kind::Str, .text = value.as_str()});
      case EdnKind::Keyword:
        return shared(keyword(tavoro::core::keyword_text(value.as_keyword())));
      case EdnKind::Vector:
        steps_.push_back({.kind = Step::Kind::List, .count = value.items().size()});
        for (const EdnValue& item : value.items())
          add(item);
        return;
      case EdnKind::Map:
        steps_.push_back({.kind = Step::Kind::Dict, .count = value.entries().size()});
        for (const auto& [key, item] : value.entries()) {
          add(key);
          add(item);
        }
        return;
      default:
        throw std::runtime_error("the people queries give no such values");
    }
  }
  void shared(PyObject* object) {
    steps_.push_back({.kind = Step::Kind::Shared, .shared = object});
  }
  PyObject* keyword(const std::string& text) {
    auto [at, inserted] = keywords_.try_emplace(text, nullptr);
    if (inserted) at->second = PyObject_CallFunction(keyword_class(), "s", text.c_str());
    return at->second;
  }

  std::vector<Step> steps_;
  std::map<std::string, PyObject*> keywords_;
};

// Makes the object of the step at `at` and of the steps of its items.
PyObject* make(std::span<const Step> steps, std::size_t& at) {
  const Step& step = steps[at++];
  switch (step.kind) {
    case Step::Kind::Shared:
      return Py_NewRef(step.shared);
    case Step::Kind::Long:
      return PyLong_FromLongLong(step.number);
    case Step::Kind::Double:
      return PyFloat_FromDouble(step.real);
    case Step::Kind::Str:
      return PyUnicode_FromStringAndSize(step.text.data(),
                                         static_cast<Py_ssize_t>(step.text.size()));
    case Step::Kind::List: {
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(step.count));
      for (std::size_t i = 0; i < step.count; ++i)
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), make(steps, at));  // steals the item
      return list;
    }
    case Step::Kind::Dict: {
      PyObject* dict = PyDict_New();
      for (std::size_t i = 0; i < step.count; ++i) {
        PyObject* key = make(steps, at);
        PyObject* value = make(steps, at);
        if (PyDict_SetItem(dict, key, value) != 0) std::abort();
        Py_DECREF(key);
        Py_DECREF(value);
      }
      return dict;
    }
  }
  std::abort();
}

// Times `measure(plan)` (seconds) once an iteration, on the answer of the query laid out as steps,
// with the collector off.
template <class Measure>
void time_answer(benchmark::State& state, const char* text, const char* rules, Measure measure) {
  (void)keyword_class();
  const auto people = static_cast<std::uint64_t>(state.range(0));
  query::QueryOutput output;
  try {
    output = run_once(text, rules, people);
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
    return;
  }
  const StepPlan plan(output.value);
  PyGC_Disable();
  for (auto _ : state)
    state.SetIterationTime(measure(plan));
  PyGC_Enable();
  state.counters["rows"] = static_cast<double>(output.value.items().size());
}

// The answer's objects, made from the plan's steps.
PyObject* make_answer(const StepPlan& plan) {
  std::size_t at = 0;
  PyObject* object = make(plan.steps(), at);
  if (object == nullptr) {
    PyErr_Print();
    std::abort();
  }
  return object;
}

double seconds_between(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

void ObjectFloor(benchmark::State& state, const char* text, const char* rules) {
  time_answer(state, text, rules, [](const StepPlan& plan) {
    const auto start = std::chrono::steady_clock::now();
    PyObject* object = make_answer(plan);
    const auto end = std::chrono::steady_clock::now();
    Py_DECREF(object);
    return seconds_between(start, end);
  });
}

// gc.collect, kept for the process.
PyObject* collect_function() {
  static PyObject* collect = [] {
    PyObject* gc = PyImport_ImportModule("gc");
    PyObject* found = gc != nullptr ? PyObject_GetAttrString(gc, "collect") : nullptr;
    if (found == nullptr) {
      PyErr_Print();
      std::abort();
    }
    Py_DECREF(gc);
    return found;
  }();
  return collect;
}

// A collection of the youngest generation (it runs with the collector off all the same).
void collect_youngest() {
  PyObject* found = PyObject_CallFunction(collect_function(), "i", 0);
  if (found == nullptr) {
    PyErr_Print();
    std::abort();
  }
  Py_DECREF(found);
}

// The collector's pass over the objects of ObjectFloor once they are made: what the interpreter
// spends on an answer's new containers when the collector next runs (after a conversion that
// paused it, the one pass it makes over them). A collection of the youngest generation, which
// holds them all and only them, timed alone; making and releasing the objects is not.
void CollectorPass(benchmark::State& state, const char* text, const char* rules) {
  time_answer(state, text, rules, [](const StepPlan& plan) {
    collect_youngest();
    PyObject* object = make_answer(plan);
    const auto start = std::chrono::steady_clock::now();
    collect_youngest();
    const auto end = std::chrono::steady_clock::now();
    Py_DECREF(object);
    return seconds_between(start, end);
  });
}

// ObjectFloor/<query>/<people> and CollectorPass/<query>/<people> for every query.
const bool answers_registered = [] {
  using Run = void (*)(benchmark::State&, const char*, const char*);
  const std::pair<const char*, Run> runs[] = {{"ObjectFloor", &ObjectFloor},
                                              {"CollectorPass", &CollectorPass}};
  for (const auto& [prefix, run] : runs) {
    for (const PeopleQuery& q : kPeopleQueries) {
      auto* bench = benchmark::RegisterBenchmark(
          (std::string(prefix) + "/" + q.name).c_str(),
          [run, q](benchmark::State& state) { run(state, q.text, q.rules); });
      if (q.reachability) {
        bench->Arg(kReachablePeople);
      } else {
        for (std::int64_t n : {10000, 100000, 1000000})
          bench->Arg(n);
      }
      bench->Unit(benchmark::kMillisecond)->UseManualTime();
    }
  }
  return true;
}();

void OneRowEngine(benchmark::State& state) {
  const tavoro::db::Db& database =
      tavoro::testing::shared_people_db(static_cast<std::uint64_t>(state.range(0)));
  const EdnValue text = edn(kOneRow);
  const query::QueryInput inputs[] = {query::QueryInput::database(database)};
  for (auto _ : state) {
    // Parsed each time, as a call through Python parses it.
    auto output = query::run_query(*query::parse_query(text), inputs, {});
    if (!output) {
      state.SkipWithError(output.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(output->value);
  }
}
BENCHMARK(OneRowEngine)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
