#include "tavoro/runtime/blocking.hpp"

#include <system_error>

namespace tavoro::runtime::detail {

std::string describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("blocking task failed: ") + e.what();
  } catch (...) {
    return "blocking task failed: unknown failure";
  }
}

}  // namespace tavoro::runtime::detail
