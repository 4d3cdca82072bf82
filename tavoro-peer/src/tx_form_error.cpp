/*
 * Renders a transaction form error as text: the kind picks the sentence and `detail` supplies the
 * offending part. A value outside the enumerators reads like Kind::BadForm.
 */
#include "tavoro/peer/tx_form_error.hpp"

#include <fmt/format.h>

namespace tavoro::peer {

std::string TxFormError::message() const {
  switch (kind) {
    case Kind::BadForm:
      return fmt::format("bad transaction form: {}", detail);
    case Kind::UnknownOp:
      return fmt::format("unknown transaction op {}", detail);
    case Kind::UnknownAttribute:
      return fmt::format("unknown attribute {}", detail);
    case Kind::BadEntityPosition:
      return fmt::format("bad entity position: {}", detail);
    case Kind::BadValue:
      return fmt::format("bad value {}", detail);
  }
  return fmt::format("bad transaction form: {}", detail);
}

}  // namespace tavoro::peer
