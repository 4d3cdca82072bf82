/*
 * Reads the schema by id and prints it for debugging. Lookups of attributes and classes return
 * copies, while a protection timeline is returned as a view into the schema. Whether an attribute
 * is protected follows from the last entry of that timeline.
 */
#include "tavoro/db/schema.hpp"

#include <iterator>

#include <fmt/format.h>

#include "tavoro/core/edn.hpp"

namespace tavoro::db {

std::optional<Attribute> attribute_by_id(const Schema& schema, EntityId id) {
  if (auto it = schema.attrs.find(id); it != schema.attrs.end()) return it->second;
  return std::nullopt;
}

std::optional<ProtectionClass> map_get_by_id(const Schema& schema, EntityId class_id) {
  if (auto it = schema.classes.find(class_id); it != schema.classes.end()) return it->second;
  return std::nullopt;
}

// The span is valid only while the schema lives and this timeline is unchanged. An attribute
// without a timeline gets an empty span, so callers must check before using back().
std::span<const ProtectionEntry> protection_timeline_of(const Schema& schema, EntityId attribute) {
  const auto& timelines = schema.protection.by_attribute;
  if (auto it = timelines.find(attribute); it != timelines.end()) return it->second;
  return {};
}

bool attribute_is_protected(const Schema& schema, EntityId attribute) {
  const auto entries = protection_timeline_of(schema, attribute);
  // A timeline of class 7 followed by an entry without a class gives false. Whether the class is
  // installed is not checked here.
  return !entries.empty() && entries.back().class_id.has_value();
}

// Appends to `out` without clearing it.
void debug_schema(const Schema& schema, std::string& out) {
  out += "Schema { attrs: {";
  // Empty before the first element and a comma afterwards, so it must be reset for each
  // collection.
  const char* sep = "";
  for (const auto& [id, attribute] : schema.attrs) {
    fmt::format_to(std::back_inserter(out), "{}{}: ", sep, id.value);
    core::debug_attribute(attribute, out);
    sep = ", ";
  }
  out += "}, classes: {";
  sep = "";
  for (const auto& [id, cls] : schema.classes) {
    fmt::format_to(std::back_inserter(out), "{}{}: ", sep, id.value);
    core::debug_protection_class(cls, out);
    sep = ", ";
  }
  out += "}, protection: ";
  core::debug_protection_timeline(schema.protection, out);
  out += ", docs: {";
  sep = "";
  for (const auto& [id, text] : schema.docs) {
    fmt::format_to(std::back_inserter(out), "{}{}: ", sep, id.value);
    core::print_quoted(text, out);
    sep = ", ";
  }
  out += "}, retired: {";
  sep = "";
  for (EntityId id : schema.retired) {
    fmt::format_to(std::back_inserter(out), "{}{}", sep, id.value);
    sep = ", ";
  }
  out += "} }";
}

}  // namespace tavoro::db
