// Awaitable gRPC calls for tasks on the runtime.
//
// Calls go through grpc++'s generic callback API with raw message bytes: callers serialize their
// request and parse the replies (message.hpp helps). Both kinds of call run as a bidirectional
// stream that writes the one request and half-closes at once; a unary call then reads to the end
// of the stream and keeps the first message, so a server that answers with no message or with
// several cannot leave the call hanging or report success without a reply.
//
// Threading: gRPC's callbacks only record what happened and post the completion to the awaiting
// task's executor; no work of ours runs on gRPC's threads. A call's resources (context, reactor,
// the reference to its channel) are released on the runtime's executor after gRPC is done with
// them, so the awaiting task may be aborted or dropped at any point.
//
// Cancellation: cancelling the awaiting operation (aborting its task, a timeout racing it)
// cancels the call on the wire; the operation still resumes only once gRPC has finished the call,
// with status 1 (cancelled) unless the call had ended otherwise first.
//
// Statuses: a reply over the channel's receive limit is reported by gRPC as code 8 (resource
// exhausted) with a message beginning "Received message larger than max"; every call here turns
// that into code 11 (out of range) with the same message, so that it is not mistaken for the
// server running out of a resource.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <asio/awaitable.hpp>

namespace tavoro::runtime::rpc {

// Request metadata of one call: lower-case header names with their values, sent in this order.
// A value must consist of bytes 32 to 126 only: grpc++ ends the process (printing the value) on
// anything else, so a call carrying such a value fails with status 13 "metadata value is not
// printable ASCII" before anything is sent. Callers with their own rule for a value (a token)
// check it first.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A reply message, or the status that ended the call.
using CallResult = std::expected<grpc::ByteBuffer, grpc::Status>;

// Calls `method` ("/package.Service/Method") on `channel` with one request message and waits for
// the call to end. Result: the first message the server sent, when the call ended OK (any further
// messages are dropped; a zero-length message is a message); status 13 "Missing response
// message." when it ended OK without one; otherwise the call's status (mapped as described
// above). Never throws for call failures.
[[nodiscard]] asio::awaitable<CallResult> unary_call(std::shared_ptr<grpc::Channel> channel,
                                                     std::string method, grpc::ByteBuffer request,
                                                     Metadata metadata = {});

class StreamCall;

// One step of a server stream: a message, none at the end of a stream that ended OK, or the
// status that ended it otherwise.
using StreamResult = std::expected<std::optional<grpc::ByteBuffer>, grpc::Status>;

// A server-streaming call in progress. Messages are read ahead a little (a few, bounded in count
// and bytes) while the task works on earlier ones, and handed over one at a time in order.
// Dropping the stream before its end cancels the call on the wire and returns at once; the call's
// resources are released when gRPC has finished with them.
// Used by one task at a time; movable.
class ServerStream {
 public:
  explicit ServerStream(std::shared_ptr<StreamCall> call);
  ServerStream(ServerStream&&) noexcept = default;
  ServerStream& operator=(ServerStream&& other) noexcept;
  ~ServerStream();

  // The next message; none once the stream has ended OK; the call's status (mapped as described
  // above) once it has ended otherwise. After the end every further call gives the same end.
  // Cancelling the awaiting operation cancels the whole call (see above).
  [[nodiscard]] asio::awaitable<StreamResult> next();

 private:
  void cancel();

  std::shared_ptr<StreamCall> call_;
};

// Starts the server-streaming call `method` on `channel` with one request message and returns at
// once; the messages and the end come through the stream's `next`.
[[nodiscard]] ServerStream start_server_stream(std::shared_ptr<grpc::Channel> channel,
                                               std::string method, grpc::ByteBuffer request,
                                               Metadata metadata = {});

}  // namespace tavoro::runtime::rpc
