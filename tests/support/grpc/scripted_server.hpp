// A gRPC server for tests whose every call follows a script: messages as raw bytes, pauses,
// silence until the client cancels, and the final status. It serves any method name through the
// generic asynchronous API, so the test transactor and the test peer server are scripts on one
// core. Every call runs on the server's own completion-queue thread: a stream's writes follow one
// another there without passing through gRPC's shared callback threads.
//
// It records each call: the method, the request's raw bytes and the "authorization" header, and
// whether the client cancelled it, so tests can check what went over the wire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

namespace grpc {
class Server;
}  // namespace grpc

namespace tavoro::testing {

class Feed;

// One step of a call's script.
struct ScriptStep {
  enum class Kind {
    Send,    // write `bytes` as one message
    Pause,   // wait `pause`, then go on (a cancellation ends the wait)
    Hold,    // say nothing more until the client cancels; the call then ends as cancelled
    Finish,  // end the call with `status`
    Follow,  // write every message of `feed` from index `from` on, as they are published, until
             // the client cancels or the server stops
  };
  Kind kind = Kind::Finish;
  std::string bytes;
  std::chrono::milliseconds pause{0};
  grpc::Status status;
  std::shared_ptr<Feed> feed;
  std::size_t from = 0;
};

// Messages published one after another for calls that follow them: a live stream. Thread-safe.
class Feed {
 public:
  using Waker = std::function<void()>;

  void publish(std::string bytes);
  // How many messages were published so far.
  [[nodiscard]] std::size_t size() const;

  // For the calls: the message at `index`, or none after `waker` was registered under `who`
  // to be called (under the feed's lock, once) when the next message is published.
  std::optional<std::string> take(std::size_t index, const void* who, Waker waker);
  // Drops the waker of `who`; after it returns, that waker is not running and will never run.
  void forget(const void* who);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;    // GUARDED_BY(mutex_)
  std::map<const void*, Waker> wakers_;  // GUARDED_BY(mutex_)
};

// The steps of one call, in order. A script that runs out of steps ends the call OK.
using Script = std::vector<ScriptStep>;

ScriptStep send_bytes(std::string bytes);
ScriptStep pause_for(std::chrono::milliseconds duration);
ScriptStep hold();
ScriptStep finish(grpc::StatusCode code = grpc::StatusCode::OK, std::string message = {});
ScriptStep follow(std::shared_ptr<Feed> feed, std::size_t from);

// What the server saw of one call.
struct RecordedCall {
  std::string method;   // "/package.Service/Method"
  std::string request;  // raw bytes of the first request message (empty when none came)
  std::optional<std::string> authorization;
  bool cancelled = false;  // the client cancelled the call (or went away) before it ended
};

// Server-side TLS: a certificate chain and its private key, both PEM.
struct ServerTls {
  std::string certificate_pem;
  std::string private_key_pem;
};

struct ServerOptions {
  bool unix_socket = false;  // listen on a socket file in a fresh temporary directory
  std::optional<ServerTls> tls;
};

class ScriptedServer {
 public:
  // Gives the script of one call; `call` holds what was recorded so far (method, request,
  // authorization). Called on the server's thread, which runs every call: it must not block.
  using Responder = std::function<Script(const RecordedCall& call)>;

  // Starts listening at once: on 127.0.0.1 with a port of the system's choice, or on a Unix
  // socket. Throws std::runtime_error when the server cannot start.
  // With `address` ("host:port", port 0 for one of the system's choice, or "unix:path"), listens
  // there instead.
  explicit ScriptedServer(ServerOptions options = {},
                          std::optional<std::string> address = std::nullopt);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // The target clients connect to: "127.0.0.1:{port}" or "unix:{path}".
  [[nodiscard]] const std::string& target() const { return target_; }
  // The port (0 for a Unix socket) and the socket path (empty for TCP).
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }

  // Answers calls of `method` with `responder`. Unknown methods end with status 12.
  void respond(const std::string& method, Responder responder);

  // Answers successive calls of `method` with `scripts` in order; the last one answers every
  // call after it.
  void script(const std::string& method, std::vector<Script> scripts);

  // Every call so far, in the order they arrived.
  [[nodiscard]] std::vector<RecordedCall> calls() const;

  // Waits until `predicate` holds for the recorded calls, or `limit` passes; whether it holds.
  bool wait_for(const std::function<bool(const std::vector<RecordedCall>&)>& predicate,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Stops the server: calls still running are cancelled.
  void shutdown();

  // For the calls.
  struct Shared;
  class Engine;

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Engine> engine_;  // the service, its completion queue and the thread polling it
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
  std::string socket_dir_;
  std::string socket_path_;
  int port_ = 0;
};

}  // namespace tavoro::testing
