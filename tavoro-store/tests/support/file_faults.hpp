// Failures of file system calls made on demand, for the suites that run as root (where
// permissions cannot make a call fail). The store's calls of write, fsync, rename and renameat are
// redirected here at link time (-Wl,--wrap); while a FileFault is armed, the calls it matches
// fail with its error instead of reaching the system, and every other call goes through.
#pragma once

#include <functional>
#include <string>

namespace tavoro::store::testing {

enum class FileCall { Write, Fsync, Rename };

class FileFault {
 public:
  // Fails calls of `call` whose path satisfies `matches` with `error` (an errno value) until
  // destroyed. The path is the file's (for write and fsync, the open file's current path; for
  // rename and renameat, the source). One fault is armed at a time.
  FileFault(FileCall call, std::function<bool(const std::string& path)> matches, int error);
  ~FileFault();
  FileFault(const FileFault&) = delete;
  FileFault& operator=(const FileFault&) = delete;

  // How many calls have failed so far.
  [[nodiscard]] int hits() const;
};

// Path tests for faults: the file name ends with `suffix`, or the path contains `part`.
[[nodiscard]] std::function<bool(const std::string&)> name_ends_with(std::string suffix);
[[nodiscard]] std::function<bool(const std::string&)> path_contains(std::string part);

}  // namespace tavoro::store::testing
