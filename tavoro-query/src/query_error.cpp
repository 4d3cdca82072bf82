/*
 * Turns a query error into text for people. The kind selects the wording and decides which of the
 * error's fields are read, so a field that the kind does not use never shows. display_query_error
 * appends the same text to a string the caller owns.
 */
#include "tavoro/query/query_error.hpp"

#include "tavoro/core/message.hpp"

namespace tavoro::query {

using core::render_message;

std::string QueryEngineError::message() const {
  switch (kind) {
    case Kind::Parse:
      return render_message("query parse error: {}", text);
    case Kind::EdnParse:
      // Here `number` is an offset into the EDN text; for ProtectionUnreadable the same field is
      // the class id.
      return render_message("EDN parse error at offset {}: {}", number, text);
    case Kind::UnknownIdent:
      return render_message("unknown ident {}", core::display_keyword(ident));
    case Kind::UnknownSource:
      return render_message("unknown database source {}", text);
    case Kind::UnboundVariable:
      return render_message("unbound variable {}", text);
    case Kind::Arity:
      return render_message("arity error: {}", text);
    case Kind::Type:
      return render_message("type error: {}", text);
    case Kind::Unsupported:
      return render_message("unsupported: {}", text);
    case Kind::FuelExhausted:
      return "query fuel exhausted";
    case Kind::ProtectionUnreadable:
      return render_message("protection class {} is not readable without its key", number);
  }
  // Only a value outside the enumeration gets here: a broken invariant, not an input fault.
  return render_message("query error of unknown kind {}", static_cast<unsigned>(kind));
}

void display_query_error(const QueryEngineError& error, std::string& out) {
  // Appends, so text already in `out` is kept.
  out += error.message();
}

}  // namespace tavoro::query
