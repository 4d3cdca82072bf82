/*
 * Renders schema records as readable debug text, with optional fields shown as Some(...) or None.
 * Each public function appends to the caller's `out` and keeps what is already there, so several
 * records can share one buffer. Enum values pass through the `name` overloads, while
 * debug_optional and debug_map supply the punctuation and call small writers that append to the
 * same string.
 */
#include "tavoro/core/schema_records.hpp"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "tavoro/core/edn.hpp"

namespace tavoro::core {

namespace {

std::string_view name(Cardinality c) {
  // Only One is tested, so an enumerator added to Cardinality later would print as "Many" until
  // this line changes.
  return c == Cardinality::One ? "One" : "Many";
}
std::string_view name(Unique u) {
  return u == Unique::Identity ? "Identity" : "Value";
}
std::string_view name(ProtectionScope s) {
  return s == ProtectionScope::Attribute ? "Attribute" : "Entity";
}
std::string_view name(MissingKeyPolicy p) {
  switch (p) {
    case MissingKeyPolicy::Redact:
      return "Redact";
    case MissingKeyPolicy::Hide:
      return "Hide";
    case MissingKeyPolicy::Error:
      return "Error";
  }
  // Reached only if `p` holds none of the listed enumerators. With no default case in the switch,
  // compilers can warn when an enumerator is added but not named here.
  return "Redact";
}
std::string_view name(LegacyPlaintextPolicy p) {
  return p == LegacyPlaintextPolicy::Redact ? "Redact" : "PassThrough";
}
std::string_view yes_no(bool b) {
  return b ? "true" : "false";
}

// Some(x) or None, with `x` written by `write`.
template <class T, class Write>
void debug_optional(const std::optional<T>& value, std::string& out, Write write) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  write(*value);
  out += ')';
}

// {k: v, ...} with keys and values written by the given writers.
template <class Map, class WriteKey, class WriteValue>
void debug_map(const Map& map, std::string& out, WriteKey write_key, WriteValue write_value) {
  out += '{';
  // The separator is empty for the first entry and ", " afterwards, so an empty map gives "{}" and
  // two entries give "{a: 1, b: 2}".
  const char* sep = "";
  for (const auto& [key, value] : map) {
    out += sep;
    write_key(key);
    out += ": ";
    write_value(value);
    sep = ", ";
  }
  out += '}';
}

void debug_entry(const ProtectionEntry& entry, std::string& out) {
  // fmt turns "{{" into a single brace, while the plain append below needs no doubling. An entry
  // with t = 7 and no class gives "ProtectionEntry { t: 7, class: None }".
  fmt::format_to(std::back_inserter(out), "ProtectionEntry {{ t: {}, class: ", entry.t);
  debug_optional(entry.class_id, out, [&out](EntityId id) { debug_entity_id(id, out); });
  out += " }";
}

}  // namespace

void debug_attribute(const Attribute& a, std::string& out) {
  out += "Attribute { id: ";
  debug_entity_id(a.id, out);
  fmt::format_to(std::back_inserter(out),
                 ", value_type: {}, cardinality: {}, unique: ", value_type_name(a.value_type),
                 name(a.cardinality));
  debug_optional(a.unique, out, [&out](Unique u) { out += name(u); });
  fmt::format_to(std::back_inserter(out), ", is_component: {}, indexed: {}, no_history: {} }}",
                 yes_no(a.is_component), yes_no(a.indexed), yes_no(a.no_history));
}

void debug_protection_class(const ProtectionClass& c, std::string& out) {
  out += "ProtectionClass { id: ";
  debug_entity_id(c.id, out);
  out += ", key_id: ";
  print_quoted(c.key_id, out);
  // The algorithm is fixed text in the format string and is not read from `c`.
  fmt::format_to(std::back_inserter(out),
                 ", algorithm: Aes256GcmSiv, scope: {}, padding: ", name(c.scope));
  debug_optional(c.padding, out, [&out](std::uint32_t p) { out += std::to_string(p); });
  fmt::format_to(std::back_inserter(out),
                 ", on_missing_key: {}, legacy_plaintext: {}, current_epoch: {} }}",
                 name(c.on_missing_key), name(c.legacy_plaintext), c.current_epoch);
}

void debug_protection_timeline(const ProtectionTimeline& timeline, std::string& out) {
  out += "ProtectionTimeline { by_attribute: {";
  const char* sep = "";
  for (const auto& [attribute, entries] : timeline.by_attribute) {
    // The attribute is printed as its bare number, unlike the ids that go through debug_entity_id.
    // Attribute 5 with no entries gives "5: []".
    fmt::format_to(std::back_inserter(out), "{}{}: [", sep, attribute.value);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ", ";
      debug_entry(entries[i], out);
    }
    out += ']';
    sep = ", ";
  }
  out += "} }";
}

void debug_idents(const Idents& idents, std::string& out) {
  const auto keyword = [&out](const Keyword& k) { debug_keyword(k, out); };
  const auto id = [&out](EntityId e) { debug_entity_id(e, out); };
  out += "Idents { by_keyword: ";
  // The same two writers serve both maps, with key and value roles swapped for by_id.
  debug_map(idents.by_keyword, out, keyword, id);
  out += ", by_id: ";
  debug_map(idents.by_id, out, id, keyword);
  out += " }";
}

}  // namespace tavoro::core
