// Shared by the channel tests: running awaitables from the test thread, plain sockets that
// refuse or never answer, and a test transactor with a certificate set made once per process.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "scripted_server.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "test_certificates.hpp"

namespace tavoro::peer {

// Generous: only reached when something hangs, and then the run stops with a message.
inline constexpr auto kHangLimit = std::chrono::seconds(60);

template <class T>
T run(asio::awaitable<T> operation) {
  return runtime::block_on(std::move(operation), kHangLimit);
}

// A socket file descriptor closed with its owner.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

// A TCP listener on 127.0.0.1 that accepts connections into its backlog and never says a word:
// no HTTP/2, no TLS.
class SilentListener {
 public:
  SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (::bind(socket_.fd(), raw, length) != 0 || ::listen(socket_.fd(), 16) != 0 ||
        ::getsockname(socket_.fd(), raw, &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  Socket socket_;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (it was bound a moment ago and released).
inline int refused_port() {
  return SilentListener().port();
}

// A Unix-domain listener in a fresh temporary directory that never accepts; `pending()` tells
// whether any client has connected.
class UnixListener {
 public:
  explicit UnixListener(const std::string& name = "s.sock")
      : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvp-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.fd(), 16) != 0)
      throw std::runtime_error("cannot listen on a unix socket");
  }
  ~UnixListener() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool pending() const {
    const int fd = ::accept(socket_.fd(), nullptr, nullptr);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

 private:
  Socket socket_;
  std::string dir_;
  std::string path_;
};

// One certificate set for the whole test process (making one takes openssl a moment).
inline const testing::TestCertificates& certificates() {
  static const auto* made = new testing::TestCertificates(
      testing::make_test_certificates({"localhost", "127.0.0.1", "tx.test"}));
  return *made;
}

// A second, unrelated authority: its CA verifies nothing that certificates() signed.
inline const testing::TestCertificates& other_certificates() {
  static const auto* made = new testing::TestCertificates(testing::make_test_certificates());
  return *made;
}

inline testing::ServerOptions tls_server_options() {
  testing::ServerOptions options;
  options.tls = testing::ServerTls{certificates().server_cert_pem, certificates().server_key_pem};
  return options;
}

inline std::string http_endpoint(int port, const char* host = "127.0.0.1") {
  return "http://" + std::string(host) + ":" + std::to_string(port);
}

}  // namespace tavoro::peer
