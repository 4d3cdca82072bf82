#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <grpcpp/completion_queue.h>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "tavoro/runtime/executor.hpp"
#include "tavoro/runtime/rpc/channel.hpp"
#include "tavoro/runtime/rpc/handoff.hpp"

namespace tavoro::runtime::rpc {

namespace {

enum class WaitOutcome { Changed, DeadlinePassed, Cancelled };

// One registered wait for a channel's state to change. The watcher thread and a cancellation
// race to complete it; whichever comes first resumes the task, the other does nothing.
struct StateWait {
  std::move_only_function<void(WaitOutcome)> complete;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  std::shared_ptr<grpc::Channel> channel;  // gRPC's wait needs the channel alive until it fires
  // Guards `completed`: the watcher thread posts to `executor` only while holding it and seeing
  // the task not yet resumed, so the task (and an executor whose context lives only as long as
  // the task) is still there to post to.
  std::mutex mutex;
  bool completed = false;

  // Resumes the task with `outcome` unless it has been resumed already. Runs on the task's
  // executor, where the slot may be touched.
  void resume(WaitOutcome outcome) {
    {
      std::lock_guard lock(mutex);
      if (completed) return;
      completed = true;
    }
    if (slot.is_connected()) slot.clear();
    auto done = std::move(complete);
    done(outcome);
  }
};

// The thread that receives gRPC's connectivity notifications, which only come through a
// completion queue. Started on first use and never stopped, like the runtime's executors.
class StateWatcher {
 public:
  static StateWatcher& instance() {
    static StateWatcher* watcher = new StateWatcher();
    return *watcher;
  }

  // Registers `wait` for a change away from `last` before `deadline`.
  void watch(std::shared_ptr<StateWait> wait, grpc_connectivity_state last,
             std::chrono::system_clock::time_point deadline) {
    // Once registered, the wait belongs to the watcher thread: nothing of it is touched here
    // after the handoff. The awaiting task keeps the channel alive through the call.
    grpc::Channel* channel = wait->channel.get();
    auto* tag = new std::shared_ptr<StateWait>(std::move(wait));
    before_handoff(tag);
    channel->NotifyOnStateChange(last, deadline, &queue_, tag);
  }

 private:
  StateWatcher() : thread_([this] { run(); }) { thread_.detach(); }

  void run() {
    void* tag = nullptr;
    bool changed = false;
    while (queue_.Next(&tag, &changed)) {
      after_handoff(tag);
      std::unique_ptr<std::shared_ptr<StateWait>> wait(
          static_cast<std::shared_ptr<StateWait>*>(tag));
      // The task resumes on its own executor, and the channel reference goes with it: this
      // thread never drops the last one. A task a cancellation already resumed may have ended,
      // and its executor with it: then the wait is only dropped, off this thread.
      // Holding the lock keeps the wait alive too: whatever drops it resumes the task first.
      auto& target = **wait;
      std::unique_lock lock(target.mutex);
      if (!target.completed) {
        asio::post(target.executor, [wait = std::move(*wait), changed] {
          wait->resume(changed ? WaitOutcome::Changed : WaitOutcome::DeadlinePassed);
        });
        continue;
      }
      lock.unlock();
      submit_blocking([wait = std::move(*wait)] {});
    }
  }

  grpc::CompletionQueue queue_;
  std::thread thread_;
};

// Registers the wait for the awaiting operation `handler`.
constexpr auto initiate_state_wait = [](auto handler, std::shared_ptr<grpc::Channel> channel,
                                        grpc_connectivity_state last,
                                        std::chrono::system_clock::time_point deadline) {
  auto wait = std::make_shared<StateWait>();
  wait->executor = asio::get_associated_executor(handler);
  wait->slot = asio::get_associated_cancellation_slot(handler);
  wait->channel = std::move(channel);
  wait->complete = [handler = std::move(handler)](WaitOutcome outcome) mutable {
    std::move(handler)(outcome);
  };
  if (wait->slot.is_connected()) {
    // Resumes the task without waiting for gRPC, whose wait lapses by itself later. Posted, as
    // the slot may not be cleared from inside its own handler.
    wait->slot.assign([weak = std::weak_ptr<StateWait>(wait)](asio::cancellation_type) {
      if (auto alive = weak.lock()) {
        auto executor = alive->executor;
        asio::post(executor, [alive = std::move(alive)] { alive->resume(WaitOutcome::Cancelled); });
      }
    });
  }
  StateWatcher::instance().watch(std::move(wait), last, deadline);
};

asio::awaitable<WaitOutcome> wait_for_state_change(std::shared_ptr<grpc::Channel> channel,
                                                   grpc_connectivity_state last,
                                                   std::chrono::system_clock::time_point deadline) {
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitOutcome)>(
      initiate_state_wait, asio::use_awaitable, std::move(channel), last, deadline);
  WaitOutcome outcome = co_await std::move(operation);
  co_return outcome;
}

}  // namespace

asio::awaitable<std::expected<void, ChannelWaitFailure>> await_channel_ready(
    std::shared_ptr<grpc::Channel> channel, std::chrono::steady_clock::duration timeout) {
  // gRPC takes deadlines on the system clock; the remaining time is measured on the steady one.
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) co_return std::expected<void, ChannelWaitFailure>();
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      co_return std::unexpected(ChannelWaitFailure::Unavailable);
    const auto remaining = give_up - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero())
      co_return std::unexpected(ChannelWaitFailure::TimedOut);
    const auto deadline =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining);
    WaitOutcome outcome = co_await wait_for_state_change(channel, state, deadline);
    if (outcome == WaitOutcome::DeadlinePassed)
      co_return std::unexpected(ChannelWaitFailure::TimedOut);
    if (outcome == WaitOutcome::Cancelled) co_return std::unexpected(ChannelWaitFailure::Cancelled);
  }
}

}  // namespace tavoro::runtime::rpc
