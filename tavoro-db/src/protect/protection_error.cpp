/*
 * Turns the errors of the seal codec and of protection into text. Each error carries a kind plus
 * the fields that kind needs, and only those fields are read for the message. A codec error can
 * sit inside a protection error, whose message then wraps the inner one.
 */
#include "tavoro/db/protect/protection_error.hpp"

#include "tavoro/core/message.hpp"

namespace tavoro::db::protect {

using core::render_message;
using core::value_type_name;

std::string SealCodecError::message() const {
  // The switch has no default, so a compiler that warns about unhandled enumerators points at a
  // newly added kind.
  switch (kind) {
    case Kind::Nested:
      return "sealed values cannot nest";
    case Kind::UnresolvableKeyword:
      return render_message("unresolvable keyword id {}", keyword_id);
    case Kind::Malformed:
      return render_message("malformed seal plaintext: {}", sortable.message());
    case Kind::TypeMismatch:
      return render_message("seal plaintext holds a {} where the header declares {}",
                            value_type_name(actual), value_type_name(declared));
  }
  // Reached only when `kind` holds a value that no case names.
  return "unknown seal codec error";
}

std::string ProtectionError::message() const {
  switch (kind) {
    case Kind::NotProtected:
      return render_message("attribute {} is not protected", attribute);
    case Kind::ClassNotInstalled:
      return render_message("protection class {} is not installed", class_id);
    case Kind::MissingKey:
      return render_message("no key for protection class {} at epoch {}", class_id, epoch);
    case Kind::NotAuthentic:
      return render_message("sealed value for class {} epoch {} did not authenticate", class_id,
                            epoch);
    case Kind::EntityScope:
      return render_message(
          "protection class {} uses :db.protect.scope/entity, which this build cannot seal",
          class_id);
    case Kind::Codec:
      // For keyword id 7 without a text this gives "seal plaintext: unresolvable keyword id 7".
      return render_message("seal plaintext: {}", codec.message());
    // `value_type` is the type the attribute holds, not that of the rejected value.
    case Kind::WrongValueType:
      return render_message("attribute {} holds {} values; this one is not", attribute,
                            value_type_name(value_type));
    case Kind::NeverSealedUnder:
      return render_message("attribute {} was never sealed under class {}", attribute, class_id);
  }
  return "unknown protection error";
}

std::string display_seal_codec_error(const SealCodecError& error) {
  return error.message();
}

std::string display_protection_error(const ProtectionError& error) {
  return error.message();
}

}  // namespace tavoro::db::protect
