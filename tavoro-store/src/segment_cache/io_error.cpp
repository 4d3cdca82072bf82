/*
 * Builds IoError values from an errno number with the system's message, or from a std::errc with
 * the caller's text.
 */
#include "tavoro/store/segment_cache/io_error.hpp"

#include <utility>

namespace tavoro::store {

IoError io_error_from_errno(int error_number) {
  std::error_code code(error_number, std::system_category());
  return IoError{code, code.message()};
}

IoError io_error(std::errc kind, std::string text) {
  return IoError{std::make_error_code(kind), std::move(text)};
}

}  // namespace tavoro::store
