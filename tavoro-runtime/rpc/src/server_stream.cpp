#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "call_support.hpp"
#include "spin_wait.hpp"
#include "tavoro/runtime/executor.hpp"
#include "tavoro/runtime/rpc/call.hpp"
#include "tavoro/runtime/rpc/handoff.hpp"

namespace tavoro::runtime::rpc {

namespace {

// Read-ahead bounds: the bytes bound is what keeps memory in check, so that a slow task holds back
// the server through flow control instead of filling memory. The count bound is only there for
// streams of tiny messages: a task that works longer on a message than gRPC takes to read one
// (applying a transaction report does) must not find reading stopped after a handful, or the
// server stalls on the flow-control window and the reading no longer overlaps the task's work.
// The task takes what was read ahead as one batch, so at most twice this is held: a batch the
// task works through and the next one being read.
constexpr std::size_t kReadAheadMessages = 256;
constexpr std::size_t kReadAheadBytes = 1 << 20;
// How long a task that finds nothing buffered watches for the next message before it parks.
// Messages of a busy stream arrive microseconds apart; catching one here saves the task a park
// and a thread wake-up, which cost more than the watch. An idle stream pays this once per wait.
constexpr auto kWatchBeforePark = std::chrono::microseconds(50);

using Completion = std::move_only_function<void(StreamResult)>;

// A task parked in next(): how to resume it, where, and its cancellation slot.
struct Waiter {
  Completion complete;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
};

// A result on its way to a parked task, with the messages that were read ahead after it.
struct Handover {
  Waiter waiter;
  StreamResult result;
  std::deque<grpc::ByteBuffer> batch;
};

}  // namespace

// The reactor of one server stream, shared by the ServerStream and, while gRPC runs the call, by
// itself. It holds a hold on the call from the start, because reads are also started from the
// task's side, outside gRPC's callbacks; the hold goes once no read is outstanding and either the
// reads have ended or the stream was dropped.
class StreamCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                         public std::enable_shared_from_this<StreamCall> {
 public:
  StreamCall(std::shared_ptr<grpc::Channel> channel, std::string method, grpc::ByteBuffer request)
      : channel_(std::move(channel)), method_(std::move(method)), request_(std::move(request)) {}

  // A stream that ended before it began, with `status`.
  explicit StreamCall(grpc::Status status) : end_(std::move(status)) {}

  void start(const Metadata& metadata) {
    detail::apply_metadata(context_, metadata);
    running_ = shared_from_this();
    grpc::GenericStub stub(channel_);
    stub.PrepareBidiStreamingCall(&context_, method_, grpc::StubOptions(), this);
    StartWriteLast(&request_, grpc::WriteOptions());
    AddHold();
    reading_ = true;
    StartRead(&incoming_);
    before_handoff(this);
    StartCall();
  }

  // What next() hands over at once, if anything: a message of the task's batch, else of what was
  // read ahead (taken as the next batch), else the end.
  std::optional<StreamResult> take_ready() {
    if (auto message = pop_batch()) return StreamResult(std::move(*message));
    std::optional<StreamResult> ready;
    bool read_more = false;
    {
      std::lock_guard lock(mutex_);
      if (!buffered_.empty()) {
        take_batch_locked(batch_);
        read_more = claim_read_locked();
      } else if (end_) {
        ready.emplace(end_result_locked());
      }
    }
    if (read_more) {
      before_handoff(this);
      StartRead(&incoming_);
    }
    if (auto message = pop_batch()) ready.emplace(std::move(*message));
    return ready;
  }

  // Watches briefly for a message or the end; true when one came (take_ready then has it).
  bool watch_for_ready() {
    return runtime::detail::spin_until([this] { return ready_.load(std::memory_order_acquire); },
                                       kWatchBeforePark);
  }

  // Parks the task until a message or the end comes; hands it over at once if one came since
  // take_ready looked.
  void wait(asio::any_io_executor executor, asio::cancellation_slot slot, Completion complete) {
    assert(batch_.empty());  // next() parks only when the batch is used up
    if (slot.is_connected()) {
      // Cancelling the wait cancels the call; its end then resumes the task.
      slot.assign([this](asio::cancellation_type) { context_.TryCancel(); });
    }
    std::optional<Handover> handover;
    bool read_more = false;
    {
      std::lock_guard lock(mutex_);
      waiter_.emplace(Waiter{std::move(complete), std::move(executor), slot});
      handover = handover_locked();  // none: parked, and a reaction resumes it
      // Taking the read-ahead may make room for reads that had stopped at the bound.
      read_more = handover && claim_read_locked();
    }
    if (handover) deliver(std::move(*handover));
    if (read_more) {
      before_handoff(this);
      StartRead(&incoming_);
    }
  }

  // The stream's owner is gone: cancel the call unless it has ended, and drop what is buffered.
  void abandon() {
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      buffered_.clear();
      if (end_) return;
      release = claim_hold_release_locked();
    }
    context_.TryCancel();
    if (release) {
      before_handoff(this);
      RemoveHold();
    }
  }

  void OnReadDone(bool ok) override {
    after_handoff(this);
    std::optional<Handover> handover;
    bool read_more = false;
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      if (!ok) {
        reads_ended_ = true;
      } else if (!abandoned_) {
        buffered_bytes_ += incoming_.Length();
        buffered_.emplace_back().Swap(&incoming_);
        ready_.store(true, std::memory_order_release);
        handover = handover_locked();
        read_more = claim_read_locked();
      }
      release = claim_hold_release_locked();
    }
    if (handover) deliver(std::move(*handover));
    before_handoff(this);
    if (read_more) StartRead(&incoming_);
    if (release) RemoveHold();
  }

  void OnDone(const grpc::Status& status) override {
    after_handoff(this);
    std::optional<Handover> handover;
    {
      std::lock_guard lock(mutex_);
      end_ = detail::caller_status(status);
      ready_.store(true, std::memory_order_release);
      handover = handover_locked();
    }
    if (handover) deliver(std::move(*handover));
    // gRPC is done with the call: our own reference goes on the runtime's executor, never on
    // gRPC's thread, because it may be the last one to the channel.
    asio::post(runtime::executor(), [self = std::move(running_)] {});
  }

 private:
  // Moves everything read ahead to `batch`, which the task then owns.
  void take_batch_locked(std::deque<grpc::ByteBuffer>& batch) {
    batch.swap(buffered_);
    buffered_bytes_ = 0;
    ready_.store(end_.has_value(), std::memory_order_relaxed);
  }

  // The first message of the task's batch, if any.
  std::optional<grpc::ByteBuffer> pop_batch() {
    if (batch_.empty()) return std::nullopt;
    std::optional<grpc::ByteBuffer> message(std::in_place);
    message->Swap(&batch_.front());  // ByteBuffer has no move; a copy would take a reference
    batch_.pop_front();
    return message;
  }

  StreamResult end_result_locked() const {
    if (end_->ok()) return std::optional<grpc::ByteBuffer>();
    return std::unexpected(*end_);
  }

  // True when a read should be started now (and marks it outstanding).
  bool claim_read_locked() {
    if (reading_ || reads_ended_ || abandoned_ || end_) return false;
    if (buffered_.size() >= kReadAheadMessages || buffered_bytes_ >= kReadAheadBytes) return false;
    reading_ = true;
    return true;
  }

  // True when the hold should be removed now (and marks it removed).
  bool claim_hold_release_locked() {
    if (hold_released_ || reading_ || !(reads_ended_ || abandoned_)) return false;
    hold_released_ = true;
    return true;
  }

  // The parked task and its result when there is one to give (the first message read ahead,
  // the rest as its batch; else the end), taking the task off the stream.
  std::optional<Handover> handover_locked() {
    if (!waiter_ || (buffered_.empty() && !end_)) return std::nullopt;
    Handover handover{std::move(*waiter_), std::optional<grpc::ByteBuffer>(), {}};
    waiter_.reset();
    if (buffered_.empty()) {
      handover.result = end_result_locked();
      return handover;
    }
    take_batch_locked(handover.batch);
    handover.result->emplace().Swap(&handover.batch.front());
    handover.batch.pop_front();
    return handover;
  }

  // Resumes a parked task on its executor. The copy posted through counts as work of the
  // task's event loop until the post has returned: the task may end as soon as it is resumed,
  // and a loop of its own (spawn_on_own_thread) would then run out of work and be destroyed
  // while this thread is still waking it.
  void deliver(Handover handover) {
    const auto executor =
        asio::prefer(handover.waiter.executor, asio::execution::outstanding_work.tracked);
    // The reference keeps the slot's handler valid until the slot is cleared.
    asio::post(executor, [self = shared_from_this(), handover = std::move(handover)]() mutable {
      if (handover.waiter.slot.is_connected()) handover.waiter.slot.clear();
      self->batch_ = std::move(handover.batch);  // the task is parked: the batch is free
      handover.waiter.complete(std::move(handover.result));
    });
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::string method_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer incoming_;            // written by gRPC while a read is outstanding
  std::shared_ptr<StreamCall> running_;  // set from start until gRPC is done with the call

  std::mutex mutex_;
  std::deque<grpc::ByteBuffer> buffered_;  // GUARDED_BY(mutex_)
  std::size_t buffered_bytes_ = 0;         // GUARDED_BY(mutex_)
  bool reading_ = false;                   // GUARDED_BY(mutex_)
  bool reads_ended_ = false;               // GUARDED_BY(mutex_)
  bool abandoned_ = false;                 // GUARDED_BY(mutex_)
  bool hold_released_ = false;             // GUARDED_BY(mutex_)
  // Something is buffered or the stream has ended: written under mutex_, read without it.
  std::atomic<bool> ready_{false};
  std::optional<grpc::Status> end_;  // GUARDED_BY(mutex_)
  std::optional<Waiter> waiter_;     // GUARDED_BY(mutex_)
  // Messages taken from the read-ahead in one go, handed over one by one: touched only by the
  // task that owns the stream (and by the resumption of that task while it is parked).
  std::deque<grpc::ByteBuffer> batch_;
};

namespace {

// Parks the awaiting operation `handler` on `call`.
constexpr auto initiate_wait = [](auto handler, std::shared_ptr<StreamCall> call) {
  auto executor = asio::get_associated_executor(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto complete = [handler = std::move(handler)](StreamResult result) mutable {
    std::move(handler)(std::move(result));
  };
  call->wait(std::move(executor), slot, Completion(std::move(complete)));
};

}  // namespace

ServerStream::ServerStream(std::shared_ptr<StreamCall> call) : call_(std::move(call)) {}

ServerStream& ServerStream::operator=(ServerStream&& other) noexcept {
  cancel();
  call_ = std::move(other.call_);
  return *this;
}

ServerStream::~ServerStream() {
  cancel();
}

void ServerStream::cancel() {
  if (auto call = std::move(call_)) call->abandon();
}

asio::awaitable<StreamResult> ServerStream::next() {
  std::shared_ptr<StreamCall> call = call_;
  if (auto ready = call->take_ready()) co_return std::move(*ready);
  if (call->watch_for_ready()) {
    if (auto ready = call->take_ready()) co_return std::move(*ready);
  }
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(StreamResult)>(
      initiate_wait, asio::use_awaitable, std::move(call));
  StreamResult result = co_await std::move(operation);
  co_return result;
}

ServerStream start_server_stream(std::shared_ptr<grpc::Channel> channel, std::string method,
                                 grpc::ByteBuffer request, Metadata metadata) {
  if (auto refused = detail::check_metadata(metadata))
    return ServerStream(std::make_shared<StreamCall>(std::move(*refused)));
  auto call =
      std::make_shared<StreamCall>(std::move(channel), std::move(method), std::move(request));
  call->start(metadata);
  return ServerStream(std::move(call));
}

}  // namespace tavoro::runtime::rpc
