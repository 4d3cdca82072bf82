// Starting the embedded interpreter the test programs share.
#pragma once

#include <Python.h>

#include <csignal>

namespace tavoro::python::testing_support {

// The tests embed the interpreter without its signal handlers (Py_InitializeEx(0)), but a stock
// interpreter also ignores SIGPIPE at startup and asyncio counts on it: a thread waking a loop
// that another thread is closing can write to the loop's wake-up socket after its reading end is
// shut. Under python3 that write fails with EPIPE and is dropped; here it would end the program.
inline void start_interpreter() {
  if (Py_IsInitialized()) return;
  std::signal(SIGPIPE, SIG_IGN);
  Py_InitializeEx(0);
}

}  // namespace tavoro::python::testing_support
