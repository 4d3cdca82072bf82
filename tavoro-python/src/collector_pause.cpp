#include "collector_pause.hpp"

#include <Python.h>

namespace tavoro::python {
namespace {

// Guarded by the interpreter lock.
int pauses = 0;
// Whether the first of the running pauses found the collector on.
bool resume_collector = false;

}  // namespace

CollectorPause::CollectorPause() noexcept {
  // PyGC_Disable answers whether the collector was on.
  if (pauses++ == 0) resume_collector = PyGC_Disable() != 0;
}

CollectorPause::~CollectorPause() {
  if (--pauses == 0 && resume_collector) {
    resume_collector = false;
    PyGC_Enable();
  }
}

}  // namespace tavoro::python
