/*
 * Converts between core::Sealed and its EDN form, a map with body, class, epoch and vtype under
 * the tag kSealedTag. build_sealed_value writes the tagged value, while parse_sealed_value reads
 * the map inside the tag and gives nothing for input it cannot represent. is_sealed_form looks at
 * the tag alone.
 */
#include "tavoro/peer/sealed_form.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace tavoro::peer {
namespace {

using core::EdnKind;
using core::EdnValue;

EdnValue plain_keyword(std::string_view name) {
  return EdnValue::keyword(core::make_keyword(std::nullopt, name));
}

// Writes two hex digits per byte, so a three-byte body becomes six characters.
std::string hex_text(std::string_view bytes) {
  std::string out;
  core::append_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                   out);
  return out;
}

// The value of the entry whose key is the plain keyword `name`; the first one when repeated.
const EdnValue* entry(const EdnValue& map, std::string_view name) {
  for (const auto& [key, value] : map.entries()) {
    if (key.is_keyword("", name)) return &value;
  }
  return nullptr;
}

// Accepts the hex text either as a plain string, which is what build_sealed_value writes, or as a
// string tagged "bytes". A null `body`, meaning the entry is absent, gives nothing.
std::optional<std::string_view> body_text(const EdnValue* body) {
  if (body == nullptr) return std::nullopt;
  if (body->is(EdnKind::Str)) return body->as_str();
  if (body->is(EdnKind::Tagged) && body->tag() == "bytes" &&
      body->tagged_value().is(EdnKind::Str)) {
    return body->tagged_value().as_str();
  }
  return std::nullopt;
}

}  // namespace

// True even when the tagged content is malformed; only parse_sealed_value checks the content.
bool is_sealed_form(const EdnValue& value) noexcept {
  return value.is(EdnKind::Tagged) && value.tag() == kSealedTag;
}

EdnValue build_sealed_value(const core::Sealed& sealed) {
  constexpr auto kLongMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // EDN longs are signed, so an id above the signed 64-bit maximum is clamped to it; the cast
  // below would otherwise turn it negative.
  const std::uint64_t class_id = std::min(sealed.class_id.value, kLongMax);
  const auto body = sealed.body.view();
  std::vector<core::EdnEntry> entries;
  entries.reserve(4);
  // Already in key order: body, class, epoch, vtype.
  entries.emplace_back(plain_keyword("body"), EdnValue::str(hex_text(body)));
  entries.emplace_back(plain_keyword("class"),
                       EdnValue::long_value(static_cast<std::int64_t>(class_id)));
  entries.emplace_back(plain_keyword("epoch"), EdnValue::long_value(sealed.epoch));
  entries.emplace_back(
      plain_keyword("vtype"),
      EdnValue::keyword(core::make_keyword("db.type", core::value_type_db_name(sealed.vtype))));
  return EdnValue::tagged(std::string(kSealedTag), EdnValue::map(std::move(entries)));
}

// Expects the inner map, so passing the tagged value itself gives nothing. Extra entries are
// ignored.
std::optional<core::Sealed> parse_sealed_value(const EdnValue& map) {
  if (!map.is(EdnKind::Map)) return std::nullopt;
  const EdnValue* class_id = entry(map, "class");
  // Negative ids are refused because the unsigned cast below would turn -1 into a huge id.
  if (class_id == nullptr || !class_id->is(EdnKind::Long) || class_id->as_long() < 0) {
    return std::nullopt;
  }
  const EdnValue* epoch = entry(map, "epoch");
  // The epoch is stored in 32 bits: 4294967295 is accepted, while 4294967296 is refused rather
  // than truncated to 0.
  if (epoch == nullptr || !epoch->is(EdnKind::Long) || epoch->as_long() < 0 ||
      epoch->as_long() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  const EdnValue* vtype = entry(map, "vtype");
  if (vtype == nullptr || !vtype->is(EdnKind::Keyword)) return std::nullopt;
  // Only the keyword's name is looked up; its namespace is not compared with the "db.type" that
  // build_sealed_value writes.
  const auto type = core::value_type_from_db_name(vtype->as_keyword().name);
  if (!type) return std::nullopt;
  const auto text = body_text(entry(map, "body"));
  if (!text) return std::nullopt;
  auto body = decode_hex(*text);
  if (!body) return std::nullopt;
  return core::Sealed{
      .class_id = core::EntityId{static_cast<std::uint64_t>(class_id->as_long())},
      .epoch = static_cast<std::uint32_t>(epoch->as_long()),
      .vtype = *type,
      .body = core::SharedBytes(
          std::string_view(reinterpret_cast<const char*>(body->data()), body->size())),
  };
}

}  // namespace tavoro::peer
