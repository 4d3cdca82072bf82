#include "hand_over.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "py_ref.hpp"
#include "shared_sections.hpp"
#include "tavoro/runtime/task.hpp"

namespace tavoro::python {

// What the task and its future's done callback share. The Python references go with the task
// to the delivery; the callback reaches this only weakly, so nothing here keeps the future alive
// once the call has ended.
struct CallState {
  HeldRef loop;
  HeldRef future;
  HeldRef context;

  std::mutex mutex;
  std::optional<runtime::TaskHandle> task;  // guarded by mutex
  bool cancelled = false;                   // guarded by mutex

  // Set, under the interpreter lock, once the Python references above have been let go (after
  // an early delivery); the call can then be dropped anywhere.
  std::atomic<bool> released{false};

  // Raised on cancellation, for an operation started without a task; set before the call is
  // shared.
  std::shared_ptr<std::atomic<bool>> cancel_flag;

  void cancel() {
    const std::lock_guard lock(mutex);
    cancelled = true;
    if (task) task->abort();
    if (cancel_flag) cancel_flag->store(true);
  }
  [[nodiscard]] bool is_cancelled() {
    const std::lock_guard lock(mutex);
    return cancelled;
  }
  void started(runtime::TaskHandle handle) {
    const std::lock_guard lock(mutex);
    if (cancelled) handle.abort();
    task.emplace(std::move(handle));
  }
};

namespace {

using WeakCall = std::weak_ptr<CallState>;

// On the loop's thread, as the future's done callback: a cancelled future only requests the
// task's abort.
PyObject* future_done(PyObject* capsule, PyObject* future) {
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get()) == 1) {
    auto* weak = static_cast<WeakCall*>(PyCapsule_GetPointer(capsule, nullptr));
    if (weak == nullptr) return nullptr;
    if (auto call = weak->lock()) call->cancel();
  }
  Py_RETURN_NONE;
}

// On the loop's thread, scheduled by the delivery: sets the outcome unless the future is done
// already. Checked here and not on the delivering thread, so a cancellation that lands in
// between cannot make set_result raise inside the loop.
PyObject* settle_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "settle_future takes three arguments");
    return nullptr;
  }
  PyRef done = PyRef::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get()) != 0) Py_RETURN_NONE;
  const char* method = PyObject_IsTrue(args[1]) == 1 ? "set_exception" : "set_result";
  // "(O)": a result that is itself a tuple (a record) must stay one argument.
  return PyObject_CallMethod(args[0], method, "(O)", args[2]);
}

PyMethodDef future_done_def = {"_tavoro_future_done", &future_done, METH_O, nullptr};
PyMethodDef settle_future_def = {
    "_tavoro_settle_future",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&settle_future)), METH_FASTCALL,
    nullptr};

void free_weak_call(PyObject* capsule) {
  delete static_cast<WeakCall*>(PyCapsule_GetPointer(capsule, nullptr));
}

// The settle function, made once and kept for the process. Under the interpreter lock.
PyObject* settle_function() {
  static PyObject* function = nullptr;
  if (function == nullptr) function = PyCFunction_New(&settle_future_def, nullptr);
  return function;
}

bool attach_done_callback(PyObject* future, const std::shared_ptr<CallState>& call) {
  auto* weak = new WeakCall(call);
  PyRef capsule = PyRef::steal(PyCapsule_New(weak, nullptr, &free_weak_call));
  if (!capsule) {
    delete weak;
    return false;
  }
  PyRef callback = PyRef::steal(PyCFunction_New(&future_done_def, capsule.get()));
  PyRef added = PyRef::steal(
      callback ? PyObject_CallMethod(future, "add_done_callback", "(O)", callback.get()) : nullptr);
  return static_cast<bool>(added);
}

// In a shared section on the blocking pool: schedules the outcome on the caller's loop in the
// caller's context. A closed loop refuses with RuntimeError; the outcome is then dropped silently.
void deliver(CallState& call, PyOutcome& outcome) {
  PyObject* settle = settle_function();
  PyRef method = PyRef::steal(PyObject_GetAttrString(call.loop.get(), "call_soon_threadsafe"));
  PyRef args = PyRef::steal(settle && method ? PyTuple_Pack(4, settle, call.future.get(),
                                                            outcome.failed ? Py_True : Py_False,
                                                            outcome.value.get())
                                             : nullptr);
  PyRef kwargs = PyRef::steal(args ? PyDict_New() : nullptr);
  if (kwargs && PyDict_SetItemString(kwargs.get(), "context", call.context.get()) == 0) {
    PyRef handle = PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  }
  PyErr_Clear();
}

// An internal failure that ended the operation, as the exception the caller sees.
Outcome internal_failure(const char* text) {
  return [text = std::string(text)]() -> PyOutcome {
    PyObject* exception = PyObject_CallFunction(PyExc_SystemError, "s", text.c_str());
    if (exception == nullptr) exception = take_current_exception();
    return {HeldRef(exception), true};
  };
}

bool aborted(const std::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// Drops a hold on `call` (null: nothing). Its Python references go in a shared section, unless
// they have been let go already.
void let_go(std::shared_ptr<CallState> call) {
  if (!call || call->released.load(std::memory_order_acquire)) return;
  run_in_shared_section([call = std::move(call)](bool) mutable { call.reset(); });
}

// The task's hold on its call. However the task ends (delivering, cancelled after its last wait,
// or aborted at a wait), the call's Python references go in a shared section, so that no runtime
// worker waits for the interpreter lock to drop them.
class CallHold {
 public:
  explicit CallHold(std::shared_ptr<CallState> call) : call_(std::move(call)) {}
  CallHold(CallHold&&) = delete;
  ~CallHold() { let_go(std::move(call_)); }

  // Delivers `outcome` in a shared section; the hold is given up.
  void deliver_soon(Outcome outcome) {
    run_in_shared_section(
        [call = std::move(call_), outcome = std::move(outcome)](bool held) mutable {
          if (held) {
            PyOutcome made = outcome();
            if (made.value) deliver(*call, made);
          }
          call.reset();  // exiting (not held): leaked by HeldRef
        });
  }

 private:
  std::shared_ptr<CallState> call_;
};

asio::awaitable<void> run_call(std::shared_ptr<CallState> shared_call, Operation operation) {
  CallHold call(std::move(shared_call));
  Outcome outcome;
  try {
    outcome = co_await std::move(operation);
  } catch (const std::system_error& e) {
    if (aborted(e)) throw;
    outcome = internal_failure(e.what());
  } catch (const std::exception& e) {
    outcome = internal_failure(e.what());
  }
  if (!outcome) co_return;  // delivered early
  // An abort that arrived after the last wait: nothing is delivered.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  call.deliver_soon(std::move(outcome));
}

}  // namespace

namespace {

// A function of an interpreter module, looked up once and kept for the process (a borrowed
// reference, or null with the exception set). Under the interpreter lock, which orders the
// first lookups.
PyObject* module_function(PyObject*& cached, const char* module, const char* name) {
  if (cached != nullptr) return cached;
  PyRef imported = PyRef::steal(PyImport_ImportModule(module));
  if (imported) cached = PyObject_GetAttrString(imported.get(), name);
  return cached;
}

PyObject* call_module_function(PyObject*& cached, const char* module, const char* name) {
  PyObject* function = module_function(cached, module, name);
  return function != nullptr ? PyObject_CallNoArgs(function) : nullptr;
}

PyObject* get_running_loop_function = nullptr;
PyObject* copy_context_function = nullptr;

}  // namespace

PyObject* running_event_loop() {
  return call_module_function(get_running_loop_function, "asyncio", "get_running_loop");
}

EarlyDelivery::EarlyDelivery(std::shared_ptr<CallState> call) noexcept : call_(std::move(call)) {}

EarlyDelivery::~EarlyDelivery() {
  let_go(std::move(call_));
}

void EarlyDelivery::operator()(Outcome outcome) {
  run_in_shared_section_here(
      [call = std::move(call_), outcome = std::move(outcome)](bool held) mutable {
        if (!held) return;  // exiting: leaked by HeldRef
        if (!call->is_cancelled()) {
          PyOutcome made = outcome();
          if (made.value) deliver(*call, made);
        }
        call->future.reset();
        call->loop.reset();
        call->context.reset();
        call->released.store(true, std::memory_order_release);
        call.reset();
      });
}

namespace {

// hand_over, with the operation made by `make` once the call exists, unless `direct` takes it.
template <class Make>
PyObject* start_call(Make make, DirectStart direct = nullptr) {
  PyRef loop = PyRef::steal(running_event_loop());
  if (!loop || !register_exit_hook()) return nullptr;
  PyRef context =
      PyRef::steal(call_module_function(copy_context_function, "contextvars", "copy_context"));
  PyRef future =
      PyRef::steal(context ? PyObject_CallMethod(loop.get(), "create_future", nullptr) : nullptr);
  if (!future) return nullptr;
  auto call = std::make_shared<CallState>();
  if (!attach_done_callback(future.get(), call)) return nullptr;
  Py_INCREF(future.get());
  call->future = HeldRef(future.get());
  call->loop = HeldRef(loop.release());
  call->context = HeldRef(context.release());
  if (direct) {
    call->cancel_flag = std::make_shared<std::atomic<bool>>(false);
    std::move_only_function<EarlyDelivery()> make_early = [&call] { return EarlyDelivery(call); };
    if (direct(make_early, call->cancel_flag)) return future.release();
  }
  auto task = run_call(call, make(call));
  call->started(runtime::spawn(std::move(task)));
  return future.release();
}

}  // namespace

PyObject* hand_over(Operation operation) {
  return start_call(
      [&operation](const std::shared_ptr<CallState>&) { return std::move(operation); });
}

PyObject* hand_over_early(std::move_only_function<Operation(EarlyDelivery)> make,
                          DirectStart direct) {
  return start_call(
      [&make](const std::shared_ptr<CallState>& call) { return make(EarlyDelivery(call)); },
      std::move(direct));
}

}  // namespace tavoro::python
