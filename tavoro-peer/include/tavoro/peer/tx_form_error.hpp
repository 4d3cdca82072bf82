// The error of a transaction form that cannot be prepared for sending (for instance a protected
// value that cannot be sealed). Each variant carries one message text.
#pragma once

#include <cstdint>
#include <string>

namespace tavoro::peer {

struct TxFormError {
  // The numeric values are the variants' stable tags.
  enum class Kind : std::uint8_t {
    BadForm = 0,
    UnknownOp = 1,
    UnknownAttribute = 2,
    BadEntityPosition = 3,
    BadValue = 4,
  };

  Kind kind = Kind::BadForm;
  std::string detail;

  // "bad transaction form: {}", "unknown transaction op {}", "unknown attribute {}",
  // "bad entity position: {}" or "bad value {}", with the detail in place of {}.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const TxFormError&, const TxFormError&) = default;
};

}  // namespace tavoro::peer
