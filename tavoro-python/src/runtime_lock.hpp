// Taking the interpreter lock from the runtime's threads, and keeping off it once the
// interpreter may be finalising.
//
// A runtime thread that takes the lock while the interpreter finalises is killed by a forced
// unwind, which every task's catch-all turns into a process abort. So the first hand-over
// registers an exit hook that runs before finalisation: it marks the interpreter as exiting and
// waits, with the lock released, until no runtime thread is inside a lock section. From then on
// a runtime thread never takes the lock: it drops what it would have delivered and leaks the
// Python references it holds.
#pragma once

#include <Python.h>

#include <utility>

namespace tavoro::python {

// One lock section. Enters the section count, then (only when the interpreter is not exiting)
// takes the interpreter lock; re-entrant on a thread that holds it already. A thread that has no
// interpreter state of its own gets one at its first section and keeps it, lock released, for
// later sections until the thread ends.
class RuntimeLock {
 public:
  RuntimeLock() noexcept;
  ~RuntimeLock();
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;

  // True when the lock is held and Python objects may be touched.
  explicit operator bool() const noexcept { return held_; }

 private:
  bool held_ = false;
  PyGILState_STATE state_{};
};

// Registers the exit hook with the interpreter's `atexit`, once per process. Called with the
// interpreter lock held. Failure: null with the exception set.
[[nodiscard]] bool register_exit_hook();

// A Python reference that runtime code holds. Released under a RuntimeLock, or leaked when the
// interpreter is exiting.
class HeldRef {
 public:
  HeldRef() noexcept = default;
  // Adopts `object`, a new reference (or null).
  explicit HeldRef(PyObject* object) noexcept : p_(object) {}
  HeldRef(HeldRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  HeldRef& operator=(HeldRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  HeldRef(const HeldRef&) = delete;
  HeldRef& operator=(const HeldRef&) = delete;
  ~HeldRef() { reset(); }

  [[nodiscard]] PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // REQUIRES: the interpreter lock is held.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept;

 private:
  PyObject* p_ = nullptr;
};

}  // namespace tavoro::python
