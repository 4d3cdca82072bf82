#include "runtime_lock.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>

#include "py_ref.hpp"

namespace tavoro::python {
namespace {

// Both sequentially consistent: a thread raises the count before it reads the flag, the hook
// sets the flag before it reads the count, so one of the two always sees the other.
std::atomic<bool> exiting{false};
std::atomic<std::size_t> in_section{0};
// Sections the current thread is inside: the hook must not wait for its own thread.
thread_local std::size_t own_sections = 0;

PyObject* exit_hook(PyObject*, PyObject*) {
  exiting.store(true);
  const std::size_t mine = own_sections;
  Py_BEGIN_ALLOW_THREADS;
  for (std::size_t now = in_section.load(); now != mine; now = in_section.load())
    in_section.wait(now);
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_tavoro_exit_hook", &exit_hook, METH_NOARGS, nullptr};

}  // namespace

RuntimeLock::RuntimeLock() noexcept {
  in_section.fetch_add(1);
  ++own_sections;
  if (!exiting.load()) {
    state_ = PyGILState_Ensure();
    held_ = true;
  }
}

RuntimeLock::~RuntimeLock() {
  if (held_) PyGILState_Release(state_);
  --own_sections;
  in_section.fetch_sub(1);
  in_section.notify_all();
}

bool register_exit_hook() {
  // Runs under the interpreter lock, which already orders the callers; the flag only spares
  // later hand-overs the import.
  static bool registered = false;
  if (registered) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef hook = PyRef::steal(atexit ? PyCFunction_New(&exit_hook_def, nullptr) : nullptr);
  PyRef done = PyRef::steal(hook ? PyObject_CallMethod(atexit.get(), "register", "(O)", hook.get())
                                 : nullptr);
  if (!done) return false;
  registered = true;
  return true;
}

void HeldRef::reset() noexcept {
  if (p_ == nullptr) return;
  RuntimeLock lock;
  if (lock) Py_DECREF(p_);
  p_ = nullptr;
}

}  // namespace tavoro::python
