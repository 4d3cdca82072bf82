// The I/O error of the segment cache.
#pragma once

#include <string>
#include <system_error>

#include "tavoro/store/store_error.hpp"

namespace tavoro::store {

// IoError (store_error.hpp) is the operating system's error kind with the full text; it is the
// value a store's Io error carries, so callers can pass it on unchanged.

// The error of a failed system call, from its errno value, with the system's text for it.
[[nodiscard]] IoError io_error_from_errno(int error_number);

// An error of the given kind with a text of our own.
[[nodiscard]] IoError io_error(std::errc kind, std::string text);

}  // namespace tavoro::store
