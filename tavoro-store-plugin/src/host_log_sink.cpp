/*
 * Lets a plugin write to the host's diagnostics through a table of C functions. new_host_log_sink
 * puts a HostLogSink on the heap and hands out its raw pointer with the table; from then on
 * sink_event turns each call into a runtime event, until sink_drop deletes the object. An atomic
 * counter follows the sinks in existence.
 */
#include "tavoro/store_plugin/host_log_sink.hpp"

#include <atomic>
#include <utility>

#include "abi_values.hpp"
#include "tavoro/runtime/diagnostics.hpp"

namespace tavoro::store_plugin {
namespace {

std::atomic<std::uint64_t> g_sinks{0};

runtime::Level diagnostic_level(std::uint8_t level) {
  switch (level) {
    case TAVORO_LOG_DEBUG:
      return runtime::Level::Debug;
    case TAVORO_LOG_INFO:
      return runtime::Level::Info;
    case TAVORO_LOG_WARN:
      return runtime::Level::Warn;
    // Levels not named above, unknown numbers included, become Error, so an odd value makes an
    // event more severe and does not lose it.
    default:
      return runtime::Level::Error;
  }
}

// Called by the plugin from any thread. noexcept: anything thrown in here ends the process
// instead of unwinding into the library. Both texts are ours and are freed on every path.
void sink_event(void* obj, std::uint8_t level, tavoro_text message, tavoro_text fields) noexcept {
  std::string message_text = take_text(message);
  std::string fields_text = take_text(fields);
  static_cast<const HostLogSink*>(obj)->event(level, std::move(message_text),
                                              std::move(fields_text));
}

void sink_drop(void* obj) noexcept {
  delete static_cast<HostLogSink*>(obj);
  g_sinks.fetch_sub(1);
}

const tavoro_log_sink_vtable kSinkTable = {sizeof(tavoro_log_sink_vtable), &sink_drop, &sink_event};

}  // namespace

void HostLogSink::event(std::uint8_t level, std::string message, std::string fields) const {
  runtime::DiagnosticEvent event;
  event.level = diagnostic_level(level);
  event.target = kPluginLogTarget;
  // Copied here because the same string is moved into the fields by the next statement; the order
  // of the two matters.
  event.message = message;
  event.fields = {
      {"message", std::move(message)}, {"backend", kind_}, {"fields", std::move(fields)}};
  runtime::emit(event);
}

tavoro_log_sink new_host_log_sink(std::string kind) {
  auto* sink = new HostLogSink(std::move(kind));
  g_sinks.fetch_add(1);
  return tavoro_log_sink{sink, &kSinkTable};
}

std::uint64_t live_host_log_sinks() {
  return g_sinks.load();
}

}  // namespace tavoro::store_plugin
