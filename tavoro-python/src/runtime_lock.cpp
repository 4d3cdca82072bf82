#include "runtime_lock.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>

#include "py_ref.hpp"
#include "tavoro/runtime/forked_child.hpp"

namespace tavoro::python {
namespace {

// Both sequentially consistent: a thread raises the count before it reads the flag, the hook
// sets the flag before it reads the count, so one of the two always sees the other.
std::atomic<bool> exiting{false};
std::atomic<std::size_t> in_section{0};
// Sections the current thread is inside: the hook must not wait for its own thread.
thread_local std::size_t own_sections = 0;

void enter_section() noexcept {
  in_section.fetch_add(1);
  ++own_sections;
}

void leave_section() noexcept {
  --own_sections;
  in_section.fetch_sub(1);
  in_section.notify_all();
}

// The interpreter state of a runtime thread, kept from its first lock section to its end. A
// thread without one would get a fresh state in every section, and the interpreter maps a new
// frame stack for each and unmaps it again at the end, which costs more than the work inside.
// Kept, the state holds one count of the interpreter's own per-thread bookkeeping, so its
// sections only take and give back the lock.
class KeptThreadState {
 public:
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

  // REQUIRES: inside a section, the interpreter not exiting, the lock not held by this thread
  // through a state of its own (a thread with one, a Python thread, keeps using that).
  void keep() noexcept {
    if (state_ != nullptr || PyGILState_GetThisThreadState() != nullptr) return;
    (void)PyGILState_Ensure();
    state_ = PyEval_SaveThread();
  }

  // At the thread's end. Once the interpreter may be exiting, the state is left alone: the
  // interpreter frees the states of other threads itself as it finalises.
  ~KeptThreadState() {
    if (state_ == nullptr) return;
    enter_section();
    if (!exiting.load()) {
      PyEval_RestoreThread(state_);
      // The count taken by keep(): the last one, so the state is cleared and deleted.
      PyGILState_Release(PyGILState_UNLOCKED);
    }
    leave_section();
  }

 private:
  PyThreadState* state_ = nullptr;
};

thread_local KeptThreadState kept_state;

PyObject* exit_hook(PyObject*, PyObject*) {
  exiting.store(true);
  // A child forked after the runtime started has no runtime threads: sections counted at the
  // fork belong to threads it does not have and never end.
  if (runtime::forked_after_start()) Py_RETURN_NONE;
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
  enter_section();
  if (!exiting.load()) {
    kept_state.keep();
    state_ = PyGILState_Ensure();
    held_ = true;
  }
}

RuntimeLock::~RuntimeLock() {
  if (held_) PyGILState_Release(state_);
  leave_section();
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
