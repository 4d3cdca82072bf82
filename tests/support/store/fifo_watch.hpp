// Watches a FIFO for a reader, for tests of code that must never open one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

namespace tavoro::store::testing {

// A thread that keeps trying to open the FIFO at `path` for writing without waiting. That open
// succeeds only while someone holds the FIFO open for reading, so the watch learns that a reader
// opened it; and by opening and closing the writing end it lets a reader stuck in open() or
// read() go on (it reads the end of the file), so that code that wrongly waits on the FIFO fails
// its test instead of hanging it. Whatever else comes to be at `path` (a regular file written in
// its place) is not counted.
class FifoWatch {
 public:
  explicit FifoWatch(std::filesystem::path path)
      : path_(std::move(path)), thread_([this] { watch(); }) {}
  ~FifoWatch() {
    stop_.store(true);
    thread_.join();
  }
  FifoWatch(const FifoWatch&) = delete;
  FifoWatch& operator=(const FifoWatch&) = delete;

  // Whether a reader had the FIFO open at some moment so far.
  [[nodiscard]] bool reader_seen() const { return seen_.load(); }

 private:
  void watch() {
    while (!stop_.load()) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      struct stat info {};
      if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) seen_.store(true);
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  const std::filesystem::path path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  std::thread thread_;
};

}  // namespace tavoro::store::testing
