// An owning reference to a Python object: the one cleanup path of every function that holds
// references. Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <utility>

namespace tavoro::python {

class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  // Adopts `object`, a new reference (or null, when the call that made it failed).
  [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Takes a strong reference of its own to `object`, typically a borrowed one that Python code
  // run later could otherwise free under us.
  [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  [[nodiscard]] PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (who now owns it).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : p_(object) {}
  PyObject* p_ = nullptr;
};

}  // namespace tavoro::python
