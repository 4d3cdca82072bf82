/*
 * Turns in-memory datoms, schema attributes and keywords into byte vectors through a WireWriter.
 * The list and section writers each fill a writer of their own and hand out its bytes with take(),
 * while write_datom_value appends to the caller's writer. Lists start with their count and have no
 * end marker, so a count must match what its loop writes. The snapshot writer only frames two
 * sections that are already finished.
 */
#include "payload_writers.hpp"

#include <stdexcept>

#include "tavoro/core/wire_codec.hpp"

namespace tavoro::testing {

namespace {

using core::DatomKind;
using core::EdnValue;
using core::WireWriter;

void write_sized_bytes(WireWriter& w, std::string_view bytes) {
  w.write_varint(bytes.size());
  w.write_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void write_attribute(WireWriter& w, const core::Attribute& a) {
  w.write_varint(a.id.value);
  w.write_byte(static_cast<std::uint8_t>(a.value_type));
  w.write_byte(a.cardinality == core::Cardinality::One ? 0 : 1);
  // 0 stands for no uniqueness, 1 for Identity and 2 for any other value, so the optional and its
  // enum share one byte.
  w.write_byte(!a.unique ? 0 : (*a.unique == core::Unique::Identity ? 1 : 2));
  // One bit per flag: a component attribute without history that is not indexed gives 1 | 4 = 5.
  w.write_byte(static_cast<std::uint8_t>((a.is_component ? 1 : 0) | (a.indexed ? 2 : 0) |
                                         (a.no_history ? 4 : 0)));
}

void write_class(WireWriter& w, const core::ProtectionClass& c) {
  w.write_varint(c.id.value);
  core::encode_wire_value(w, EdnValue::str(c.key_id));
  w.write_byte(0);  // the one algorithm
  w.write_byte(static_cast<std::uint8_t>(c.scope));
  // Absent padding and a padding of 0 both come out as 0, so the bytes cannot tell them apart.
  w.write_varint(c.padding.value_or(0));
  w.write_byte(static_cast<std::uint8_t>(c.on_missing_key));
  w.write_byte(static_cast<std::uint8_t>(c.legacy_plaintext));
  w.write_varint(c.current_epoch);
}

void write_protection(WireWriter& w, const core::DecodedAttributes& attributes) {
  w.write_varint(attributes.classes.size());
  // The map key is not written; the id comes from the class itself, so the two must agree.
  for (const auto& [id, c] : attributes.classes)
    write_class(w, c);
  w.write_varint(attributes.timelines.by_attribute.size());
  for (const auto& [attribute, entries] : attributes.timelines.by_attribute) {
    w.write_varint(attribute.value);
    w.write_varint(entries.size());
    for (const auto& entry : entries) {
      w.write_varint(entry.t);
      // 0 marks an entry with no class, so a class whose id is 0 would look the same here.
      w.write_varint(entry.class_id ? entry.class_id->value : 0);
    }
  }
}

}  // namespace

void write_datom_value(WireWriter& w, const core::DatomValue& v,
                       const core::KeywordInterner& interner) {
  // There is no default: a kind without a case would write neither tag nor value, and a reader
  // would take the next datom's bytes for it.
  switch (v.kind()) {
    case DatomKind::Bool:
      w.write_byte(0x10);
      return w.write_byte(v.as_bool() ? 1 : 0);
    case DatomKind::Long:
      w.write_byte(0x20);
      return w.write_zigzag(v.as_long());
    case DatomKind::Double:
      w.write_byte(0x30);
      return w.write_double(v.as_double().value);
    case DatomKind::Instant:
      w.write_byte(0x40);
      return w.write_zigzag(v.as_instant());
    case DatomKind::Uuid:
      w.write_byte(0x50);
      w.write_fixed(v.as_uuid().hi, 8);
      return w.write_fixed(v.as_uuid().lo, 8);
    case DatomKind::Keyword: {
      // Looked up before the tag is written, so a throw leaves no half-written value in the
      // caller's writer.
      const auto keyword = core::keyword_for_id(interner, v.as_keyword());
      if (!keyword) throw std::invalid_argument("keyword id not in the interner");
      w.write_byte(0x61);
      return w.write_text(core::keyword_text(*keyword));
    }
    case DatomKind::Str:
      w.write_byte(0x71);
      return w.write_text(v.as_str());
    case DatomKind::Bytes:
      w.write_byte(0x81);
      return write_sized_bytes(w, v.as_bytes());
    case DatomKind::Ref:
      w.write_byte(0x90);
      return w.write_varint(v.as_ref().value);
    case DatomKind::Sealed: {
      const core::Sealed s = v.as_sealed();
      w.write_byte(0xa6);
      // Class id, epoch and type have fixed widths: with the tag they take 1 + 8 + 4 + 1 = 14
      // bytes ahead of the body's length.
      w.write_fixed(s.class_id.value, 8);
      w.write_fixed(s.epoch, 4);
      w.write_byte(static_cast<std::uint8_t>(s.vtype));
      return write_sized_bytes(w, s.body.view());
    }
  }
}

Bytes write_wire_datoms(std::span<const core::Datom> datoms,
                        const core::KeywordInterner& interner) {
  // One writer serves the whole list, so the texts of all its datoms go through the same table.
  WireWriter w;
  w.write_varint(datoms.size());
  for (const core::Datom& d : datoms) {
    w.write_varint(d.e.value);
    w.write_varint(d.a.value);
    w.write_varint(d.tx.value);
    w.write_byte(d.added ? 1 : 0);
    write_datom_value(w, d.v, interner);
  }
  return w.take();
}

Bytes write_attributes_section(const core::DecodedAttributes& attributes,
                               std::optional<std::uint64_t> version) {
  WireWriter w;
  if (version) {
    w.write_varint(core::kSchemaFormatMarker);
    w.write_varint(*version);
  }
  w.write_varint(attributes.attrs.size());
  for (const auto& [id, a] : attributes.attrs)
    write_attribute(w, a);
  w.write_varint(attributes.idents.by_keyword.size());
  for (const auto& [keyword, id] : attributes.idents.by_keyword) {
    core::encode_wire_value(w, EdnValue::keyword(keyword));
    w.write_varint(id.value);
  }
  // An absent version compares unequal to the number, so the unmarked form ends after the idents,
  // as do other versions.
  if (version == core::kSchemaFormatVersion) write_protection(w, attributes);
  return w.take();
}

Bytes write_interner_section(std::span<const core::Keyword> keywords) {
  WireWriter w;
  w.write_varint(keywords.size());
  for (const auto& keyword : keywords)
    core::encode_wire_value(w, EdnValue::keyword(keyword));
  return w.take();
}

Bytes write_schema_snapshot(std::span<const std::uint8_t> attributes_section,
                            std::span<const std::uint8_t> interner_section) {
  WireWriter w;
  // The length has four bytes whatever its value: sections of 10 and 3 bytes give 4 + 10 + 4 + 3 =
  // 21 bytes.
  w.write_fixed(attributes_section.size(), 4);
  w.write_bytes(attributes_section);
  w.write_fixed(interner_section.size(), 4);
  w.write_bytes(interner_section);
  return w.take();
}

}  // namespace tavoro::testing
