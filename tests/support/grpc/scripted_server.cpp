#include "scripted_server.hpp"

#include "byte_buffers.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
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
  // Gives the script of one call; scripts are shared, never copied per call.
  using Source = std::function<std::shared_ptr<const Script>(const RecordedCall& call)>;

  // Appends a call and returns its index.
  std::size_t record(RecordedCall call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
    return calls.size() - 1;
  }

  // Stores the request of call `index` and gives the script for it.
  std::shared_ptr<const Script> script_for(std::size_t index, std::string request) {
    Source source;
    RecordedCall call;
    {
      std::lock_guard lock(mutex);
      calls[index].request = std::move(request);
      call = calls[index];
      if (auto found = sources.find(call.method); found != sources.end()) source = found->second;
    }
    if (!source)
      return std::make_shared<const Script>(
          Script{finish(grpc::StatusCode::UNIMPLEMENTED, "no script for " + call.method)});
    return source(call);
  }

  void mark_cancelled(std::size_t index) {
    std::lock_guard lock(mutex);
    calls[index].cancelled = true;
    changed.notify_all();
  }

  void set_source(const std::string& method, Source source) {
    std::lock_guard lock(mutex);
    sources[method] = std::move(source);
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedCall> calls;        // GUARDED_BY(mutex)
  std::map<std::string, Source> sources;  // GUARDED_BY(mutex)
};

namespace {

class ScriptCall;

// What a completion-queue tag stands for.
enum class Event { Requested, Read, Write, Alarm, Finished, Done, Count };

struct Tag {
  ScriptCall* call = nullptr;  // none: the engine's own stop tag
  Event event = Event::Done;
};

}  // namespace

// The generic service, its completion queue and the thread that runs every call from it.
class ScriptedServer::Engine {
 public:
  explicit Engine(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Waits for the first call and starts the thread.
  void start();
  // After the server's shutdown: ends the thread once every call is gone.
  void stop();

  // Waits for one more call (on the thread, or before it starts).
  void request_call();

  std::shared_ptr<Shared> shared;
  grpc::AsyncGenericService service;
  std::unique_ptr<grpc::ServerCompletionQueue> queue;
  // Set on the thread once the queue is shutting down: calls start no operation any more.
  bool draining = false;

 private:
  void run();
  void drain();

  std::thread thread_;
  std::set<ScriptCall*> calls_;  // every call object alive; touched by the thread alone
  grpc::Alarm stop_alarm_;
  Tag stop_tag_;  // names no call: it stops the thread
};

namespace {

// Runs one call's script on the engine's thread. Everything but the feed's wake-up happens on
// that thread; the call's waiting state is kept under a mutex for the wake-up.
class ScriptCall {
 public:
  explicit ScriptCall(ScriptedServer::Engine& engine) : engine_(engine) {
    for (std::size_t i = 0; i < tags_.size(); ++i)
      tags_[i] = Tag{this, static_cast<Event>(i)};
  }
  ~ScriptCall() {
    if (feed_) feed_->forget(this);
  }
  ScriptCall(const ScriptCall&) = delete;
  ScriptCall& operator=(const ScriptCall&) = delete;

  // Waits for a call of any method.
  void request() {
    context_.AsyncNotifyWhenDone(tag(Event::Done));
    begin();
    engine_.service.RequestCall(&context_, &stream_, engine_.queue.get(), engine_.queue.get(),
                                tag(Event::Requested));
  }

  // Handles a completion; false once nothing is outstanding, when the call may be deleted.
  bool handle(Event event, bool ok) {
    runtime::rpc::after_handoff(this);
    --outstanding_;
    switch (event) {
      case Event::Requested:
        if (ok) started();
        break;
      case Event::Read: {
        script_ = engine_.shared->script_for(index_, ok ? bytes_of(request_) : std::string());
        advance();
        break;
      }
      case Event::Write:
        if (ok)
          advance();
        else
          end(grpc::Status::CANCELLED);
        break;
      case Event::Alarm:
        // Fires with false when cancelled; either way the script goes on (to its end, if the
        // call was cancelled).
        advance();
        break;
      case Event::Done:
        if (context_.IsCancelled()) cancel();
        break;
      case Event::Finished:
      case Event::Count:
        break;
    }
    return outstanding_ > 0;
  }

  // Ends a pending wait early (the engine is stopping).
  void interrupt() { alarm_.Cancel(); }

 private:
  enum class Waiting { Nothing, Pause, Hold, Follow };

  void* tag(Event event) { return &tags_[static_cast<std::size_t>(event)]; }

  // Counts an operation about to be handed to gRPC; false (and nothing counted) while the engine
  // is draining.
  bool begin() {
    if (engine_.draining) return false;
    ++outstanding_;
    runtime::rpc::before_handoff(this);
    return true;
  }

  // A call came: wait for the next one, record this one and read its request.
  void started() {
    ++outstanding_;  // the done notice, armed in request()
    engine_.request_call();
    RecordedCall call;
    call.method = context_.method();
    const auto& metadata = context_.client_metadata();
    if (auto found = metadata.find("authorization"); found != metadata.end())
      call.authorization.emplace(found->second.data(), found->second.size());
    index_ = engine_.shared->record(std::move(call));
    if (begin()) stream_.Read(&request_, tag(Event::Read));
  }

  // The client cancelled the call or went away (or the server stopped).
  void cancel() {
    engine_.shared->mark_cancelled(index_);
    cancelled_ = true;
    Waiting waiting = Waiting::Nothing;
    {
      std::lock_guard lock(mutex_);
      waiting = waiting_;
    }
    // A pause or a feed ends through its alarm, a write through its completion; only a held call
    // has nothing outstanding that would end it.
    if (waiting == Waiting::Hold) end(grpc::Status::CANCELLED);
    if (waiting == Waiting::Pause || waiting == Waiting::Follow) alarm_.Cancel();
  }

  // Runs the next step of the script.
  void advance() {
    {
      std::lock_guard lock(mutex_);
      waiting_ = Waiting::Nothing;
    }
    if (cancelled_) {
      end(grpc::Status::CANCELLED);
      return;
    }
    if (feed_) {
      follow();
      return;
    }
    if (!script_ || position_ >= script_->size()) {
      end(grpc::Status::OK);
      return;
    }
    const ScriptStep& step = (*script_)[position_++];
    switch (step.kind) {
      case ScriptStep::Kind::Send:
        // The script is immutable and shared: the message goes out without a copy.
        write(buffer_over(step.bytes, script_), next_is_send());
        break;
      case ScriptStep::Kind::Pause: {
        std::lock_guard lock(mutex_);
        waiting_ = Waiting::Pause;
        set_alarm(step.pause);
        break;
      }
      case ScriptStep::Kind::Hold: {
        std::lock_guard lock(mutex_);
        waiting_ = Waiting::Hold;
        break;
      }
      case ScriptStep::Kind::Finish:
        end(step.status);
        break;
      case ScriptStep::Kind::Follow:
        feed_ = step.feed;
        feed_position_ = step.from;
        follow();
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
        write(buffer_of(std::move(*message)));
        return;
      }
      std::lock_guard lock(mutex_);
      if (std::exchange(woken_, false)) continue;
      waiting_ = Waiting::Follow;
      set_alarm(std::chrono::hours(24));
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

  void set_alarm(std::chrono::milliseconds after) {
    if (begin())
      alarm_.Set(engine_.queue.get(), std::chrono::system_clock::now() + after, tag(Event::Alarm));
  }

  // True when the step after the current one sends too.
  bool next_is_send() const {
    return position_ < script_->size() && (*script_)[position_].kind == ScriptStep::Kind::Send;
  }

  // With `more`, another message follows at once: gRPC may hold this one back and send several
  // in one go, which a run of thousands of scripted messages needs to keep up with a client. The
  // last message of a run goes without it and takes what was held back along. The first message
  // of a call never waits: it carries the response headers, and a write that holds those back
  // does not complete.
  void write(grpc::ByteBuffer message, bool more = false) {
    grpc::WriteOptions options;
    const bool first = !std::exchange(wrote_, true);
    if (more && !first) options.set_buffer_hint();
    if (begin()) stream_.Write(message, options, tag(Event::Write));
  }

  void end(const grpc::Status& status) {
    if (std::exchange(finished_, true)) return;
    if (begin()) stream_.Finish(status, tag(Event::Finished));
  }

  ScriptedServer::Engine& engine_;
  std::array<Tag, static_cast<std::size_t>(Event::Count)> tags_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  grpc::ByteBuffer request_;
  grpc::Alarm alarm_;
  int outstanding_ = 0;  // operations handed to gRPC whose completion has not come back
  std::size_t index_ = 0;
  std::shared_ptr<const Script> script_;
  std::size_t position_ = 0;
  bool cancelled_ = false;
  bool finished_ = false;
  bool wrote_ = false;  // a message went out already
  // The feed the call follows once it reached a Follow step.
  std::shared_ptr<Feed> feed_;
  std::size_t feed_position_ = 0;

  std::mutex mutex_;
  Waiting waiting_ = Waiting::Nothing;  // GUARDED_BY(mutex_)
  bool woken_ = false;                  // GUARDED_BY(mutex_): a message came while no wait was set
};

}  // namespace

ScriptedServer::Engine::~Engine() {
  stop();
  if (queue && !thread_.joinable() && !draining) {
    // The server never started: nothing was handed to the queue.
    queue->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue->Next(&tag, &ok)) {
    }
  }
}

void ScriptedServer::Engine::request_call() {
  if (draining) return;
  auto* call = new ScriptCall(*this);
  calls_.insert(call);
  call->request();
}

void ScriptedServer::Engine::start() {
  request_call();
  thread_ = std::thread([this] { run(); });
}

void ScriptedServer::Engine::stop() {
  if (!thread_.joinable()) return;
  stop_alarm_.Set(queue.get(), std::chrono::system_clock::now(), &stop_tag_);
  thread_.join();
}

void ScriptedServer::Engine::run() {
  void* received = nullptr;
  bool ok = false;
  while (queue->Next(&received, &ok)) {
    auto* tag = static_cast<Tag*>(received);
    if (tag->call == nullptr) {
      drain();
    } else if (!tag->call->handle(tag->event, ok)) {
      calls_.erase(tag->call);
      delete tag->call;
    }
  }
  // The queue is empty and shut down: what is left has nothing outstanding.
  for (auto* call : calls_)
    delete call;
  calls_.clear();
}

void ScriptedServer::Engine::drain() {
  draining = true;
  for (auto* call : calls_)
    call->interrupt();
  queue->Shutdown();
}

namespace {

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
    : shared_(std::make_shared<Shared>()), engine_(std::make_unique<Engine>(shared_)) {
  grpc::ServerBuilder builder;
  std::string address = listen.value_or("127.0.0.1:0");
  const bool on_socket = address.starts_with("unix:");
  if (options.unix_socket && !listen) {
    socket_dir_ = make_socket_dir();
    socket_path_ = socket_dir_ + "/s";
    address = "unix:" + socket_path_;
  }
  builder.AddListeningPort(address, server_credentials(options), &port_);
  builder.RegisterAsyncGenericService(&engine_->service);
  engine_->queue = builder.AddCompletionQueue();
  // Tests send and receive oversized messages on purpose.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  server_ = builder.BuildAndStart();
  if (!server_) throw std::runtime_error("test server did not start on " + address);
  engine_->start();
  if (options.unix_socket || on_socket) {
    target_ = address;
    port_ = 0;
  } else {
    target_ = address.substr(0, address.rfind(':') + 1) + std::to_string(port_);
  }
}

ScriptedServer::~ScriptedServer() {
  shutdown();
  server_.reset();  // before the service and the queue it uses
  if (!socket_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(socket_dir_, ignored);
  }
}

void ScriptedServer::shutdown() {
  if (!server_) return;
  // Cancels what still runs; the engine's thread ends those calls, then stops.
  server_->Shutdown(std::chrono::system_clock::now());
  engine_->stop();
}

void ScriptedServer::respond(const std::string& method, Responder responder) {
  shared_->set_source(method, [responder = std::move(responder)](const RecordedCall& call) {
    return std::make_shared<const Script>(responder(call));
  });
}

void ScriptedServer::script(const std::string& method, std::vector<Script> scripts) {
  if (scripts.empty()) scripts.push_back({});
  std::vector<std::shared_ptr<const Script>> shared;
  for (auto& script : scripts)
    shared.push_back(std::make_shared<const Script>(std::move(script)));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  shared_->set_source(method, [shared = std::move(shared), next](const RecordedCall&) {
    const std::size_t index = next->fetch_add(1);
    return shared[std::min(index, shared.size() - 1)];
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
