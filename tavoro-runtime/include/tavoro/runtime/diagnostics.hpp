// Structured diagnostic events: a level, a target naming the emitting module, a message and named
// fields in the order the emitter gives them.
//
// Nothing is installed by default, so emitting costs one atomic load and goes nowhere until the
// embedding application (or a test) installs a receiver. The receiver is process-wide.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavoro::runtime {

enum class Level { Debug, Info, Warn, Error };

struct DiagnosticField {
  std::string name;
  std::string value;
};

struct DiagnosticEvent {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<DiagnosticField> fields;
};

// Takes every emitted event. Called on the emitting thread, possibly from several threads at once,
// so implementations must be thread-safe and must not emit themselves.
class DiagnosticReceiver {
 public:
  virtual ~DiagnosticReceiver() = default;
  virtual void receive(const DiagnosticEvent& event) = 0;
};

// Installs `receiver` (null removes it) and returns the one it replaces.
std::shared_ptr<DiagnosticReceiver> set_diagnostic_receiver(
    std::shared_ptr<DiagnosticReceiver> receiver);

// Hands `event` to the installed receiver, if any. Never fails.
void emit(const DiagnosticEvent& event) noexcept;

// Shorthand for a warning with fields.
void warn(std::string target, std::string message, std::vector<DiagnosticField> fields) noexcept;

// A receiver that keeps every event, for tests.
class CapturingReceiver final : public DiagnosticReceiver {
 public:
  void receive(const DiagnosticEvent& event) override;
  // A copy of the events received so far, in arrival order.
  [[nodiscard]] std::vector<DiagnosticEvent> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<DiagnosticEvent> events_;  // GUARDED_BY(mutex_)
};

// Installs a CapturingReceiver for the lifetime of this object and restores the previous
// receiver afterwards. For tests.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  [[nodiscard]] std::vector<DiagnosticEvent> events() const { return capture_->events(); }

 private:
  std::shared_ptr<CapturingReceiver> capture_;
  std::shared_ptr<DiagnosticReceiver> previous_;
};

}  // namespace tavoro::runtime
