// Lock sections on threads that the interpreter does not know: each such thread keeps one
// interpreter state across its sections and gives it back when it ends.
#include <gtest/gtest.h>

#include <Python.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "interpreter.hpp"
#include "runtime_lock.hpp"
#include "tavoro/runtime/forked_child.hpp"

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

// A child forked while a runtime thread is inside a lock section inherits a count of sections
// that never end there: the thread is gone. Its interpreter's exit must not wait for them.
TEST(RuntimeLock, AChildForkedDuringASectionExitsWithoutWaitingForIt) {
  testing_support::start_interpreter();
  ASSERT_TRUE(register_exit_hook());
  runtime::note_threads_starting();
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  PyThreadState* main_state = PyEval_SaveThread();
  std::thread holder([&] {
    RuntimeLock lock;
    Py_BEGIN_ALLOW_THREADS;
    inside = true;
    while (!release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS;
  });
  while (!inside)
    std::this_thread::yield();
  PyEval_RestoreThread(main_state);
  PyOS_BeforeFork();
  const pid_t child = fork();
  if (child == 0) {
    PyOS_AfterFork_Child();
    // A hang ends the child by the alarm's signal.
    alarm(30);
    const int failed = PyRun_SimpleString("import atexit; atexit._run_exitfuncs()");
    _exit(failed == 0 ? 0 : 2);
  }
  PyOS_AfterFork_Parent();
  int status = 0;
  main_state = PyEval_SaveThread();
  const pid_t waited = waitpid(child, &status, 0);
  release = true;
  holder.join();
  PyEval_RestoreThread(main_state);
  ASSERT_EQ(waited, child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace tavoro::python
