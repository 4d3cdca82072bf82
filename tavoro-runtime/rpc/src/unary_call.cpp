#include <functional>
#include <memory>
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
#include "tavoro/runtime/rpc/call.hpp"

namespace tavoro::runtime::rpc {

namespace {

using Completion = std::move_only_function<void(CallResult)>;

// One unary call as a bidirectional stream: the request goes out with the half-close, and every
// reply message is read until the end, the first one kept. Owns itself from the start until gRPC
// reports the call done; it is destroyed on the awaiting task's executor.
class UnaryCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  UnaryCall(std::shared_ptr<grpc::Channel> channel, std::string method, grpc::ByteBuffer request,
            detail::Waiter waiter, Completion complete)
      : channel_(std::move(channel)),
        method_(std::move(method)),
        request_(std::move(request)),
        waiter_(std::move(waiter)),
        complete_(std::move(complete)) {}

  static void start(std::unique_ptr<UnaryCall> owned, const Metadata& metadata) {
    UnaryCall* call = owned.release();  // back in a unique_ptr when gRPC is done with it
    detail::apply_metadata(call->context_, metadata);
    if (call->waiter_.slot.is_connected()) {
      // TryCancel is thread-safe and harmless once the call has ended; the slot is cleared
      // before the call object goes away.
      call->waiter_.slot.assign([call](asio::cancellation_type) { call->context_.TryCancel(); });
    }
    grpc::GenericStub stub(call->channel_);
    stub.PrepareBidiStreamingCall(&call->context_, call->method_, grpc::StubOptions(), call);
    call->StartWriteLast(&call->request_, grpc::WriteOptions());
    call->StartRead(&call->incoming_);
    call->StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the end of the replies; OnDone follows
    if (!first_) {
      first_.emplace();
      first_->Swap(&incoming_);
    }
    incoming_.Clear();
    // Reads run to the end so that the call ends however many messages the server sends.
    StartRead(&incoming_);
  }

  void OnDone(const grpc::Status& status) override {
    // Nothing of ours runs on gRPC's thread: the result and the call's release go to the
    // awaiting task's executor.
    status_ = status;
    auto executor = waiter_.executor;
    asio::post(executor, [self = std::unique_ptr<UnaryCall>(this)]() mutable {
      UnaryCall& call = *self;
      call.finish(std::move(self));
    });
  }

 private:
  void finish(std::unique_ptr<UnaryCall> self) {
    if (waiter_.slot.is_connected()) waiter_.slot.clear();
    CallResult result = outcome();
    Completion complete = std::move(complete_);
    self.reset();  // the context and the channel reference go before the task resumes
    complete(std::move(result));
  }

  CallResult outcome() {
    if (!status_.ok()) return std::unexpected(detail::caller_status(status_));
    if (!first_) {
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
    }
    return std::move(*first_);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::string method_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer incoming_;  // written by gRPC while a read is outstanding
  std::optional<grpc::ByteBuffer> first_;
  grpc::Status status_;
  detail::Waiter waiter_;
  Completion complete_;
};

// Starts the call for the awaiting operation `handler`.
constexpr auto initiate_unary = [](auto handler, std::shared_ptr<grpc::Channel> channel,
                                   std::string method, grpc::ByteBuffer request,
                                   const Metadata* metadata) {
  detail::Waiter waiter{asio::get_associated_executor(handler),
                        asio::get_associated_cancellation_slot(handler)};
  auto complete = [handler = std::move(handler)](CallResult result) mutable {
    std::move(handler)(std::move(result));
  };
  auto call = std::make_unique<UnaryCall>(std::move(channel), std::move(method), std::move(request),
                                          std::move(waiter), Completion(std::move(complete)));
  UnaryCall::start(std::move(call), *metadata);
};

}  // namespace

asio::awaitable<CallResult> unary_call(std::shared_ptr<grpc::Channel> channel, std::string method,
                                       grpc::ByteBuffer request, Metadata metadata) {
  if (auto refused = detail::check_metadata(metadata)) co_return std::unexpected(*refused);
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(CallResult)>(
      initiate_unary, asio::use_awaitable, std::move(channel), std::move(method),
      std::move(request), &metadata);
  CallResult result = co_await std::move(operation);
  co_return result;
}

}  // namespace tavoro::runtime::rpc
