// Turning the results a plugin future gives into the host's values and store errors.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "abi_values.hpp"
#include "tavoro/store/store_error.hpp"

namespace tavoro::store_plugin {

// A plugin failure text as the store error that names the backend's kind.
[[nodiscard]] inline store::StoreError backend_failed(std::string kind, std::string text) {
  return store::StoreError::backend_failed(std::move(kind), std::move(text));
}

// The error text of a failed result, taken (and freed); none for a success, whose value the
// caller then takes.
template <class Result>
[[nodiscard]] std::optional<std::string> take_failure(const Result& result) {
  if (!result.is_err) return std::nullopt;
  if constexpr (requires { result.u.err; }) {
    return take_text(result.u.err);
  } else {
    return take_text(result.err);
  }
}

}  // namespace tavoro::store_plugin
