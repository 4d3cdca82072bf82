#include "scripted_server.hpp"

#include "byte_buffers.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "tavoro/runtime/rpc/handoff.hpp"

namespace tavoro::testing {

ScriptStep send_bytes(std::string bytes) {
  return ScriptStep{ScriptStep::Kind::Send, std::move(bytes), {}, {}, {}, 0};
}
ScriptStep pause_for(std::chrono::milliseconds duration) {
  return ScriptStep{ScriptStep::Kind::Pause, {}, duration, {}, {}, 0};
}
ScriptStep hold() {
  return ScriptStep{ScriptStep::Kind::Hold, {}, {}, {}, {}, 0};
}
ScriptStep finish(grpc::StatusCode code, std::string message) {
  return ScriptStep{
      ScriptStep::Kind::Finish, {}, {}, grpc::Status(code, std::move(message)), {}, 0};
}

ScriptStep follow(std::shared_ptr<Feed> feed, std::size_t from) {
  return ScriptStep{ScriptStep::Kind::Follow, {}, {}, {}, std::move(feed), from};
}

void Feed::publish(std::string bytes) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(bytes));
  auto wakers = std::exchange(wakers_, {});
  for (auto& [who, waker] : wakers)
    waker();
}

std::size_t Feed::size() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

std::optional<std::string> Feed::take(std::size_t index, const void* who, Waker waker) {
  std::lock_guard lock(mutex_);
  if (index < messages_.size()) return messages_[index];
  wakers_[who] = std::move(waker);
  return std::nullopt;
}

void Feed::forget(const void* who) {
  std::lock_guard lock(mutex_);
  wakers_.erase(who);
}

struct ScriptedServer::Shared {
  // Appends a call and returns its index.
  std::size_t record(RecordedCall call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
    return calls.size() - 1;
  }

  // Stores the request of call `index` and gives the script for it.
  Script script_for(std::size_t index, std::string request) {
    Responder responder;
    RecordedCall call;
    {
      std::lock_guard lock(mutex);
      calls[index].request = std::move(request);
      call = calls[index];
      if (auto found = responders.find(call.method); found != responders.end())
        responder = found->second;
    }
    if (!responder)
      return {finish(grpc::StatusCode::UNIMPLEMENTED, "no script for " + call.method)};
    return responder(call);
  }

  void mark_cancelled(std::size_t index) {
    std::lock_guard lock(mutex);
    calls[index].cancelled = true;
    changed.notify_all();
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedCall> calls;              // GUARDED_BY(mutex)
  std::map<std::string, Responder> responders;  // GUARDED_BY(mutex)
};

namespace {

// Runs one call's script. Reactions may run on several gRPC threads at once (a cancellation
// during a write), so the script's position is kept under a mutex, and gRPC operations are started
// outside it.
class ScriptReactor final : public grpc::ServerGenericBidiReactor {
 public:
  ScriptReactor(grpc::GenericCallbackServerContext* context,
                std::shared_ptr<ScriptedServer::Shared> shared)
      : shared_(std::move(shared)) {
    RecordedCall call;
    call.method = context->method();
    const auto& metadata = context->client_metadata();
    if (auto found = metadata.find("authorization"); found != metadata.end())
      call.authorization.emplace(found->second.data(), found->second.size());
    index_ = shared_->record(std::move(call));
    runtime::rpc::before_handoff(this);
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    runtime::rpc::after_handoff(this);
    Script script = shared_->script_for(index_, ok ? bytes_of(request_) : std::string());
    {
      std::lock_guard lock(mutex_);
      script_ = std::move(script);
    }
    advance();
  }

  void OnWriteDone(bool ok) override {
    runtime::rpc::after_handoff(this);
    if (!ok) {
      end(grpc::Status::CANCELLED);
      return;
    }
    advance();
  }

  void OnCancel() override {
    runtime::rpc::after_handoff(this);
    shared_->mark_cancelled(index_);
    bool end_now = false;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      // A pause ends through its alarm's callback, a write through its completion; only a held
      // call has nothing outstanding that would end it.
      if (waiting_ == Waiting::Hold) end_now = true;
      if (waiting_ == Waiting::Pause || waiting_ == Waiting::Follow) alarm_.Cancel();
    }
    if (end_now) end(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    runtime::rpc::after_handoff(this);
    if (feed_) feed_->forget(this);
    delete this;
  }

 private:
  enum class Waiting { Nothing, Pause, Hold, Follow };

  // Runs the next step of the script.
  void advance() {
    ScriptStep step;
    {
      std::lock_guard lock(mutex_);
      waiting_ = Waiting::Nothing;
      if (cancelled_) {
        step = finish(grpc::StatusCode::CANCELLED);
      } else if (feed_) {
        step.kind = ScriptStep::Kind::Follow;
      } else if (position_ < script_.size()) {
        step = std::move(script_[position_++]);  // each step runs once
      } else {
        step = finish();
      }
      if (step.kind == ScriptStep::Kind::Hold) waiting_ = Waiting::Hold;
      if (step.kind == ScriptStep::Kind::Pause) {
        waiting_ = Waiting::Pause;
        // Fires with false when cancelled; either way the script goes on (to its end, if the
        // call was cancelled). The reactor outlives it: nothing ends the call while it pends.
        runtime::rpc::before_handoff(this);
        alarm_.Set(std::chrono::system_clock::now() + step.pause, [this](bool) {
          runtime::rpc::after_handoff(this);
          advance();
        });
      }
    }
    switch (step.kind) {
      case ScriptStep::Kind::Send:
        outgoing_ = buffer_of(std::move(step.bytes));
        runtime::rpc::before_handoff(this);
        StartWrite(&outgoing_);
        break;
      case ScriptStep::Kind::Finish:
        end(step.status);
        break;
      case ScriptStep::Kind::Follow:
        if (step.feed) {
          std::lock_guard lock(mutex_);
          feed_ = std::move(step.feed);
          feed_position_ = step.from;
        }
        follow();
        break;
      case ScriptStep::Kind::Pause:
      case ScriptStep::Kind::Hold:
        break;
    }
  }

  // Writes the feed's next message, or waits for it on the alarm, which the feed's waker cancels
  // to end the wait early.
  void follow() {
    for (;;) {
      auto message = feed_->take(feed_position_, this, [this] { wake(); });
      if (message) {
        ++feed_position_;
        outgoing_ = buffer_of(std::move(*message));
        runtime::rpc::before_handoff(this);
        StartWrite(&outgoing_);
        return;
      }
      std::lock_guard lock(mutex_);
      if (std::exchange(woken_, false)) continue;
      waiting_ = Waiting::Follow;
      runtime::rpc::before_handoff(this);
      alarm_.Set(std::chrono::system_clock::now() + std::chrono::hours(24), [this](bool) {
        runtime::rpc::after_handoff(this);
        advance();
      });
      return;
    }
  }

  // Called by the feed, under its lock, when a message is published.
  void wake() {
    std::lock_guard lock(mutex_);
    if (waiting_ == Waiting::Follow) {
      waiting_ = Waiting::Nothing;
      alarm_.Cancel();
    } else {
      woken_ = true;
    }
  }

  void end(const grpc::Status& status) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
    }
    runtime::rpc::before_handoff(this);
    Finish(status);
  }

  std::shared_ptr<ScriptedServer::Shared> shared_;
  std::size_t index_ = 0;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer outgoing_;
  grpc::Alarm alarm_;

  std::mutex mutex_;
  Script script_;                       // GUARDED_BY(mutex_)
  std::size_t position_ = 0;            // GUARDED_BY(mutex_)
  Waiting waiting_ = Waiting::Nothing;  // GUARDED_BY(mutex_)
  bool cancelled_ = false;              // GUARDED_BY(mutex_)
  bool finished_ = false;               // GUARDED_BY(mutex_)
  // The feed the call follows once it reached a Follow step; its position is touched only by the
  // one reaction running the script at a time.
  std::shared_ptr<Feed> feed_;  // GUARDED_BY(mutex_) when set
  std::size_t feed_position_ = 0;
  bool woken_ = false;  // GUARDED_BY(mutex_): a message came while no wait was set
};

class ScriptService final : public grpc::CallbackGenericService {
 public:
  explicit ScriptService(std::shared_ptr<ScriptedServer::Shared> shared)
      : shared_(std::move(shared)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new ScriptReactor(context, shared_);
  }

 private:
  std::shared_ptr<ScriptedServer::Shared> shared_;
};

std::shared_ptr<grpc::ServerCredentials> server_credentials(const ServerOptions& options) {
  if (!options.tls) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({options.tls->private_key_pem, options.tls->certificate_pem});
  return grpc::SslServerCredentials(ssl);
}

// A fresh directory for a socket file, short enough for the 107-byte path limit.
std::string make_socket_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavoro-grpc-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a socket directory");
  return pattern;
}

}  // namespace

ScriptedServer::ScriptedServer(ServerOptions options, std::optional<std::string> listen)
    : shared_(std::make_shared<Shared>()), service_(std::make_unique<ScriptService>(shared_)) {
  grpc::ServerBuilder builder;
  std::string address = listen.value_or("127.0.0.1:0");
  const bool on_socket = address.starts_with("unix:");
  if (options.unix_socket && !listen) {
    socket_dir_ = make_socket_dir();
    socket_path_ = socket_dir_ + "/s";
    address = "unix:" + socket_path_;
  }
  builder.AddListeningPort(address, server_credentials(options), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  // Tests send and receive oversized messages on purpose.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  server_ = builder.BuildAndStart();
  if (!server_) throw std::runtime_error("test server did not start on " + address);
  if (options.unix_socket || on_socket) {
    target_ = address;
    port_ = 0;
  } else {
    target_ = address.substr(0, address.rfind(':') + 1) + std::to_string(port_);
  }
}

ScriptedServer::~ScriptedServer() {
  shutdown();
  if (!socket_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(socket_dir_, ignored);
  }
}

void ScriptedServer::shutdown() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

void ScriptedServer::respond(const std::string& method, Responder responder) {
  std::lock_guard lock(shared_->mutex);
  shared_->responders[method] = std::move(responder);
}

void ScriptedServer::script(const std::string& method, std::vector<Script> scripts) {
  if (scripts.empty()) scripts.push_back({});
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  respond(method, [scripts = std::move(scripts), next](const RecordedCall&) {
    const std::size_t index = next->fetch_add(1);
    return scripts[std::min(index, scripts.size() - 1)];
  });
}

std::vector<RecordedCall> ScriptedServer::calls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

bool ScriptedServer::wait_for(
    const std::function<bool(const std::vector<RecordedCall>&)>& predicate,
    std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return predicate(shared_->calls); });
}

}  // namespace tavoro::testing
