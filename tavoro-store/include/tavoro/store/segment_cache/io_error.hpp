// The I/O error of the segment cache: the operating system's error kind with its text.
#pragma once

#include <string>
#include <system_error>

namespace tavoro::store {

struct IoError {
  std::error_code code;  // the kind: an errno value, or a portable std::errc condition
  std::string text;      // the full message

  [[nodiscard]] std::string message() const { return text; }
};

// The error of a failed system call, from its errno value, with the system's text for it.
[[nodiscard]] IoError io_error_from_errno(int error_number);

// An error of the given kind with a text of our own.
[[nodiscard]] IoError io_error(std::errc kind, std::string text);

}  // namespace tavoro::store
