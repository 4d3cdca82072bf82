/*
 * Makes chosen file system calls fail on demand by standing between the callers and the real
 * functions. A FileFault puts one Armed record in g_fault and raises g_armed; each __wrap_
 * function asks injected() whether that record matches its call and path, then either sets errno
 * and returns -1 or passes the call on. g_mutex guards the record and its hit count, so calls may
 * come from several threads while a fault is armed or removed.
 */
#include "file_faults.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <utility>

extern "C" {
// With --wrap, the linker sends calls of write to __wrap_write and resolves __real_write to the
// original. The names must match exactly, hence the C linkage.
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_renameat(int from_dir, const char* from, int to_dir, const char* to);
ssize_t __wrap_write(int fd, const void* buffer, size_t count);
int __wrap_fsync(int fd);
int __wrap_rename(const char* from, const char* to);
int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to);
}

namespace tavoro::store::testing {
namespace {

struct Armed {
  FileCall call;
  std::function<bool(const std::string&)> matches;
  int error;
  int hits = 0;
};

std::atomic<bool> g_armed{false};
std::mutex g_mutex;
Armed* g_fault = nullptr;  // guarded by g_mutex

std::string path_of_fd(int fd) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminating NUL, so the string is built from the returned length. A failed
  // lookup gives an empty path, which is still handed to the matcher.
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// The error to fail with, or 0 to let the call through.
template <class PathOf>
int injected(FileCall call, PathOf path_of) {
  // Lets calls through without taking the lock while nothing is armed.
  if (!g_armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(g_mutex);
  // g_fault is tested again under the lock because the fault may have been destroyed since the
  // flag was read. The path is worked out last, so calls of another kind cost no readlink. The
  // matcher runs with g_mutex held and must not call hits() or make a wrapped call.
  if (g_fault == nullptr || g_fault->call != call || !g_fault->matches(path_of())) return 0;
  ++g_fault->hits;
  return g_fault->error;
}

}  // namespace

FileFault::FileFault(FileCall call, std::function<bool(const std::string&)> matches, int error) {
  std::lock_guard lock(g_mutex);
  // Replaces g_fault without freeing an earlier record, so the previous FileFault must be gone
  // first.
  g_fault = new Armed{call, std::move(matches), error};
  g_armed.store(true, std::memory_order_release);
}

FileFault::~FileFault() {
  std::lock_guard lock(g_mutex);
  g_armed.store(false, std::memory_order_release);
  // Leaves g_fault null, which a call already waiting for the lock then sees.
  delete std::exchange(g_fault, nullptr);
}

int FileFault::hits() const {
  std::lock_guard lock(g_mutex);
  return g_fault == nullptr ? 0 : g_fault->hits;
}

std::function<bool(const std::string&)> name_ends_with(std::string suffix) {
  return [suffix = std::move(suffix)](const std::string& path) {
    // The length test comes first because the subtraction would wrap around for a path shorter
    // than the suffix.
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
}

std::function<bool(const std::string&)> path_contains(std::string part) {
  return [part = std::move(part)](const std::string& path) {
    return path.find(part) != std::string::npos;
  };
}

}  // namespace tavoro::store::testing

using tavoro::store::testing::FileCall;
using tavoro::store::testing::injected;

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  if (int error =
          injected(FileCall::Write, [fd] { return tavoro::store::testing::path_of_fd(fd); })) {
    errno = error;
    return -1;
  }
  return __real_write(fd, buffer, count);
}

int __wrap_fsync(int fd) {
  if (int error =
          injected(FileCall::Fsync, [fd] { return tavoro::store::testing::path_of_fd(fd); })) {
    errno = error;
    return -1;
  }
  return __real_fsync(fd);
}

int __wrap_rename(const char* from, const char* to) {
  if (int error = injected(FileCall::Rename, [from] { return std::string(from); })) {
    errno = error;
    return -1;
  }
  return __real_rename(from, to);
}

int __wrap_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  auto source = [from_dir, from] {
    // A relative source is joined to its directory's path: "a.tmp" under a descriptor for /data
    // becomes "/data/a.tmp". With AT_FDCWD it stays relative, as in rename.
    if (from[0] == '/' || from_dir == AT_FDCWD) return std::string(from);
    return tavoro::store::testing::path_of_fd(from_dir) + "/" + from;
  };
  if (int error = injected(FileCall::Rename, source)) {
    errno = error;
    return -1;
  }
  return __real_renameat(from_dir, from, to_dir, to);
}
