#include "tavoro/runtime/diagnostics.hpp"

#include <atomic>

namespace tavoro::runtime {
namespace {

// Leaked on purpose: events may still be emitted while static objects are being destroyed.
std::atomic<std::shared_ptr<DiagnosticReceiver>>& installed() {
  static auto* slot = new std::atomic<std::shared_ptr<DiagnosticReceiver>>();
  return *slot;
}

}  // namespace

std::shared_ptr<DiagnosticReceiver> set_diagnostic_receiver(
    std::shared_ptr<DiagnosticReceiver> receiver) {
  return installed().exchange(std::move(receiver));
}

void emit(const DiagnosticEvent& event) noexcept {
  std::shared_ptr<DiagnosticReceiver> receiver = installed().load();
  if (!receiver) return;
  try {
    receiver->receive(event);
  } catch (...) {
    // A failing receiver must not turn a diagnostic into a failure of the operation reporting it.
  }
}

void warn(std::string target, std::string message, std::vector<DiagnosticField> fields) noexcept {
  if (!installed().load()) return;
  try {
    emit(DiagnosticEvent{Level::Warn, std::move(target), std::move(message), std::move(fields)});
  } catch (...) {
    // Building the event ran out of memory; the warning is lost, the caller carries on.
  }
}

void CapturingReceiver::receive(const DiagnosticEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<DiagnosticEvent> CapturingReceiver::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

ScopedCapture::ScopedCapture()
    : capture_(std::make_shared<CapturingReceiver>()),
      previous_(set_diagnostic_receiver(capture_)) {}

ScopedCapture::~ScopedCapture() {
  set_diagnostic_receiver(std::move(previous_));
}

}  // namespace tavoro::runtime
