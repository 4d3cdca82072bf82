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
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "call_support.hpp"
#include "tavoro/runtime/executor.hpp"
#include "tavoro/runtime/rpc/call.hpp"

namespace tavoro::runtime::rpc {

namespace {

// Read-ahead bounds: enough to keep gRPC busy while the task handles a message, little enough
// that a slow task holds back the server through flow control instead of filling memory.
constexpr std::size_t kReadAheadMessages = 16;
constexpr std::size_t kReadAheadBytes = 1 << 20;

using Completion = std::move_only_function<void(StreamResult)>;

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
    StartCall();
  }

  // What next() hands over at once, if anything: a buffered message or the end.
  std::optional<StreamResult> take_ready() {
    std::optional<StreamResult> ready;
    bool read_more = false;
    {
      std::lock_guard lock(mutex_);
      if (!buffered_.empty()) {
        ready.emplace(pop_locked());
        read_more = claim_read_locked();
      } else if (end_) {
        ready.emplace(end_result_locked());
      }
    }
    if (read_more) StartRead(&incoming_);
    return ready;
  }

  // Parks the task until a message or the end comes; hands it over at once if one came since
  // take_ready looked.
  void wait(asio::any_io_executor executor, asio::cancellation_slot slot, Completion complete) {
    if (slot.is_connected()) {
      // Cancelling the wait cancels the call; its end then resumes the task.
      slot.assign([this](asio::cancellation_type) { context_.TryCancel(); });
    }
    std::unique_lock lock(mutex_);
    waiter_executor_ = std::move(executor);
    waiter_slot_ = slot;
    waiter_.emplace(std::move(complete));
    // Parked unless something is ready; a reaction then resumes it.
    std::optional<Handover> handover = claim_handover_locked();
    lock.unlock();
    if (handover) post_to_waiter(std::move(*handover));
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
    if (release) RemoveHold();
  }

  void OnReadDone(bool ok) override {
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
        handover = claim_handover_locked();
        read_more = claim_read_locked();
      }
      release = claim_hold_release_locked();
    }
    if (handover) post_to_waiter(std::move(*handover));
    if (read_more) StartRead(&incoming_);
    if (release) RemoveHold();
  }

  void OnDone(const grpc::Status& status) override {
    std::optional<Handover> handover;
    {
      std::lock_guard lock(mutex_);
      end_ = detail::caller_status(status);
      if (buffered_.empty()) handover = claim_handover_locked();
    }
    if (handover) post_to_waiter(std::move(*handover));
    // gRPC is done with the call: our own reference goes on the runtime's executor, never on
    // gRPC's thread, because it may be the last one to the channel.
    asio::post(runtime::executor(), [self = std::move(running_)] {});
  }

 private:
  grpc::ByteBuffer pop_locked() {
    grpc::ByteBuffer message;
    message.Swap(&buffered_.front());  // ByteBuffer has no move; a copy would take a reference
    buffered_.pop_front();
    buffered_bytes_ -= message.Length();
    return message;
  }

  StreamResult end_result_locked() const {
    if (end_->ok()) return std::optional<grpc::ByteBuffer>();
    return std::unexpected(*end_);
  }

  // A waiter's result when there is one to give (a message first, else the end).
  std::optional<StreamResult> take_ready_locked() {
    if (!buffered_.empty()) return StreamResult(pop_locked());
    if (end_) return end_result_locked();
    return std::nullopt;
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

  // A parked waiter together with the result it is to receive.
  struct Handover {
    Completion complete;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
    StreamResult result;
  };

  // Takes the waiter and its result in one step under the lock, so that exactly one party (the
  // waiting task or a gRPC reaction) resumes it. None when nobody waits or nothing is ready.
  std::optional<Handover> claim_handover_locked() {
    if (!waiter_) return std::nullopt;
    std::optional<StreamResult> ready = take_ready_locked();
    if (!ready) return std::nullopt;
    Handover handover{std::move(*waiter_), std::move(waiter_executor_), waiter_slot_,
                      std::move(*ready)};
    waiter_.reset();
    return handover;
  }

  // Resumes the parked task with its result on its executor.
  void post_to_waiter(Handover handover) {
    // The reference keeps the slot's handler valid until the slot is cleared.
    asio::post(handover.executor, [self = shared_from_this(), slot = handover.slot,
                                   complete = std::move(handover.complete),
                                   result = std::move(handover.result)]() mutable {
      if (slot.is_connected()) slot.clear();
      complete(std::move(result));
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
  std::optional<grpc::Status> end_;        // GUARDED_BY(mutex_)
  std::optional<Completion> waiter_;       // GUARDED_BY(mutex_)
  asio::any_io_executor waiter_executor_;  // GUARDED_BY(mutex_)
  asio::cancellation_slot waiter_slot_;    // GUARDED_BY(mutex_)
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
