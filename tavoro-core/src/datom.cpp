/*
 * Renders datoms as debug text by appending to the caller's string, so debug_datom can nest the
 * entity and value printers without temporaries. datom_debug_string wraps this for callers that
 * want a fresh string.
 */
#include "tavoro/core/datom.hpp"

#include <fmt/format.h>

namespace tavoro::core {

void debug_entity_id(EntityId id, std::string& out) {
  fmt::format_to(std::back_inserter(out), "EntityId({})", id.value);
}

void debug_datom(const Datom& datom, std::string& out) {
  out += "Datom { e: ";
  debug_entity_id(datom.e, out);
  out += ", a: ";
  debug_entity_id(datom.a, out);
  out += ", v: ";
  debug_datom_value(datom.v, out);
  out += ", tx: ";
  debug_entity_id(datom.tx, out);
  out += datom.added ? ", added: true }" : ", added: false }";
}

std::string datom_debug_string(const Datom& datom) {
  std::string out;
  debug_datom(datom, out);
  return out;
}

}  // namespace tavoro::core
