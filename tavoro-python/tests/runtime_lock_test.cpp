// Lock sections on threads that the interpreter does not know: each such thread keeps one
// interpreter state across its sections and gives it back when it ends.
#include <gtest/gtest.h>

#include <Python.h>

#include <thread>

#include "interpreter.hpp"
#include "runtime_lock.hpp"

namespace tavoro::python {
namespace {

// The thread states of the main interpreter. Under the interpreter lock.
int thread_state_count() {
  int count = 0;
  for (PyThreadState* s = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); s != nullptr;
       s = PyThreadState_Next(s))
    ++count;
  return count;
}

TEST(RuntimeLock, AThreadKeepsOneInterpreterStateUntilItEnds) {
  testing_support::start_interpreter();
  const int before = thread_state_count();
  int inside = 0;
  int kept_between = 0;
  int nested_held = 0;
  PyThreadState* main_state = PyEval_SaveThread();
  std::thread([&] {
    PyThreadState* first = nullptr;
    for (int i = 0; i < 1000; ++i) {
      {
        RuntimeLock lock;
        if (!lock) return;
        if (first == nullptr) first = PyThreadState_Get();
        inside = thread_state_count();
        RuntimeLock nested;
        // Python work inside the section, as a delivery does it.
        PyObject* number = PyLong_FromLong(i);
        nested_held += nested && PyThreadState_Get() == first && number != nullptr ? 1 : 0;
        Py_XDECREF(number);
      }
      // Between sections the state stays, the lock does not.
      kept_between += PyGILState_GetThisThreadState() == first ? 1 : 0;
    }
  }).join();
  PyEval_RestoreThread(main_state);
  EXPECT_EQ(inside, before + 1);
  EXPECT_EQ(nested_held, 1000);
  EXPECT_EQ(kept_between, 1000);
  EXPECT_EQ(thread_state_count(), before);
}

}  // namespace
}  // namespace tavoro::python
