/*
 * Decodes the wire form of a schema: attributes, their idents, protection classes and timelines,
 * and the keyword interner. A snapshot holds two length-prefixed sections, the attributes and then
 * the interner's keywords; decode_attributes also takes the first kind on its own. Fields are read
 * strictly in wire order from one advancing reader, so a skipped or reordered read would misplace
 * what follows. The first failure is passed up as a WireError and the partly filled result is
 * dropped. A section must also end exactly where its last field does.
 */
#include "tavoro/core/schema_payload.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "tavoro/core/wire_codec.hpp"

namespace tavoro::core {

namespace {

template <class T>
using Result = std::expected<T, WireError>;

// One section: its reader and its own text table.
struct Section {
  // The table starts empty with each section, so texts seen in one section do not carry over into
  // another.
  explicit Section(std::span<const std::uint8_t> bytes) : reader(bytes) {}
  WireReader reader;
  WireTextTable table;
};

// A byte holding an enumeration code up to `max`; above it, invalid_field(`field`).
Result<std::uint8_t> read_code(WireReader& r, std::uint8_t max, std::string_view field) {
  auto b = r.read_byte();
  if (!b) return std::unexpected(b.error());
  if (*b > max) return std::unexpected(WireError::invalid_field(field));
  return *b;
}

// A varint that must fit 32 bits (a padding or an epoch).
Result<std::uint32_t> read_u32_varint(WireReader& r) {
  auto v = r.read_varint();
  if (!v) return std::unexpected(v.error());
  // Checked before narrowing, since the cast would otherwise turn 4294967296 into 0.
  if (*v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(WireError::length_out_of_range());
  }
  return static_cast<std::uint32_t>(*v);
}

// An EDN value that must be a keyword; otherwise invalid_field(`field`).
Result<Keyword> read_keyword_value(Section& s, std::string_view field) {
  auto keyword = decode_wire_keyword(s.reader, s.table);
  if (!keyword) return std::unexpected(keyword.error());
  // Two layers are unwrapped here: the outer one reports a failed decode, the inner one is empty
  // when the value decoded but was not a keyword.
  if (!*keyword) return std::unexpected(WireError::invalid_field(field));
  return std::move(**keyword);
}

Result<Attribute> read_attribute(WireReader& r) {
  Attribute a;
  auto id = r.read_varint();
  if (!id) return std::unexpected(id.error());
  a.id = EntityId{*id};
  // The cast below needs ValueType to be numbered from 0 without gaps, so the highest code allowed
  // is the count minus one.
  auto type = read_code(r, kValueTypeCount - 1, "value type");
  if (!type) return std::unexpected(type.error());
  a.value_type = static_cast<ValueType>(*type);
  auto cardinality = read_code(r, 1, "cardinality");
  if (!cardinality) return std::unexpected(cardinality.error());
  a.cardinality = *cardinality == 0 ? Cardinality::One : Cardinality::Many;
  auto unique = read_code(r, 2, "unique");
  if (!unique) return std::unexpected(unique.error());
  // Code 0 leaves `unique` unset, 1 is Identity and 2 is Value.
  if (*unique != 0) a.unique = *unique == 1 ? Unique::Identity : Unique::Value;
  auto flags = r.read_byte();
  if (!flags) return std::unexpected(flags.error());
  // Bits above 2 are ignored.
  a.is_component = (*flags & 1) != 0;
  // For example, flags of 5 (binary 101) set is_component and no_history and leave indexed false.
  a.indexed = (*flags & 2) != 0;
  a.no_history = (*flags & 4) != 0;
  return a;
}

Result<void> read_idents(Section& s, Idents& idents) {
  auto count = s.reader.read_varint();
  if (!count) return std::unexpected(count.error());
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto keyword = read_keyword_value(s, "ident keyword");
    if (!keyword) return std::unexpected(keyword.error());
    auto id = s.reader.read_varint();
    if (!id) return std::unexpected(id.error());
    // The keyword is copied here because the next statement moves it away, so the two inserts
    // cannot be swapped. A repeated id keeps its last keyword in by_id, while by_keyword keeps an
    // entry for each distinct keyword: 5 as :a and then 5 as :b leaves both :a and :b leading to
    // 5.
    idents.by_id.insert_or_assign(EntityId{*id}, *keyword);
    idents.by_keyword.insert_or_assign(std::move(*keyword), EntityId{*id});
  }
  return {};
}

// The class fields after its id and key id, in wire order.
Result<void> read_class_policies(WireReader& r, ProtectionClass& c) {
  // Zero is the one code accepted, and it is checked without being stored in the class.
  auto algorithm = read_code(r, 0, "protection algorithm");
  if (!algorithm) return std::unexpected(algorithm.error());
  auto scope = read_code(r, 1, "protection scope");
  if (!scope) return std::unexpected(scope.error());
  c.scope = static_cast<ProtectionScope>(*scope);
  auto padding = read_u32_varint(r);
  if (!padding) return std::unexpected(padding.error());
  // A padding of 0 on the wire means none and leaves the field unset.
  if (*padding != 0) c.padding = *padding;
  auto missing = read_code(r, 2, "on-missing-key policy");
  if (!missing) return std::unexpected(missing.error());
  c.on_missing_key = static_cast<MissingKeyPolicy>(*missing);
  auto legacy = read_code(r, 1, "legacy-plaintext policy");
  if (!legacy) return std::unexpected(legacy.error());
  c.legacy_plaintext = static_cast<LegacyPlaintextPolicy>(*legacy);
  auto epoch = read_u32_varint(r);
  if (!epoch) return std::unexpected(epoch.error());
  c.current_epoch = *epoch;
  return {};
}

Result<ProtectionClass> read_class(Section& s) {
  ProtectionClass c;
  auto id = s.reader.read_varint();
  if (!id) return std::unexpected(id.error());
  c.id = EntityId{*id};
  auto key = decode_wire_value(s.reader, s.table);
  if (!key) return std::unexpected(key.error());
  // The key is decoded as a general EDN value, so its kind has to be checked before as_str is
  // used.
  if (!key->is(EdnKind::Str))
    return std::unexpected(WireError::invalid_field("protection class key"));
  c.key_id = key->as_str();
  if (auto policies = read_class_policies(s.reader, c); !policies) {
    return std::unexpected(policies.error());
  }
  return c;
}

Result<std::vector<ProtectionEntry>> read_timeline_entries(WireReader& r) {
  auto count = r.read_varint();
  if (!count) return std::unexpected(count.error());
  std::vector<ProtectionEntry> entries;
  // The count is read from the input, so the reservation is capped. A longer list still grows
  // through push_back, and a count larger than the data runs out of bytes and fails in
  // read_varint.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kTimelineReserveCap)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto t = r.read_varint();
    if (!t) return std::unexpected(t.error());
    auto cls = r.read_varint();
    if (!cls) return std::unexpected(cls.error());
    // Class 0 reads as no class: unprotected from t on.
    entries.push_back({*t, *cls == 0 ? std::nullopt : std::optional(EntityId{*cls})});
  }
  return entries;
}

Result<void> read_protection(Section& s, DecodedAttributes& out) {
  auto classes = s.reader.read_varint();
  if (!classes) return std::unexpected(classes.error());
  for (std::uint64_t i = 0; i < *classes; ++i) {
    auto c = read_class(s);
    if (!c) return std::unexpected(c.error());
    out.classes.insert_or_assign(c->id, std::move(*c));
  }
  auto timelines = s.reader.read_varint();
  if (!timelines) return std::unexpected(timelines.error());
  for (std::uint64_t i = 0; i < *timelines; ++i) {
    auto attribute = s.reader.read_varint();
    if (!attribute) return std::unexpected(attribute.error());
    auto entries = read_timeline_entries(s.reader);
    if (!entries) return std::unexpected(entries.error());
    // A later timeline replaces an earlier one; an empty one removes it.
    auto& by_attribute = out.timelines.by_attribute;
    // Erasing keeps empty timelines out of the map. For one attribute, a list of two entries
    // followed by an empty list leaves no entry at all.
    if (entries->empty()) {
      by_attribute.erase(EntityId{*attribute});
    } else {
      by_attribute.insert_or_assign(EntityId{*attribute}, std::move(*entries));
    }
  }
  return {};
}

struct SectionHeader {
  std::uint64_t count = 0;
  bool has_protection = false;
};

// Accepts two layouts. If the first varint is not kSchemaFormatMarker, it is itself the attribute
// count and there is no protection part; otherwise a version and then the count follow. The marker
// value can therefore never stand for a plain count.
Result<SectionHeader> read_header(WireReader& r) {
  auto first = r.read_varint();
  if (!first) return std::unexpected(first.error());
  if (*first != kSchemaFormatMarker) return SectionHeader{*first, false};
  auto version = r.read_varint();
  if (!version) return std::unexpected(version.error());
  if (*version > kSchemaFormatVersion) {
    return std::unexpected(WireError::schema_format_too_new(*version));
  }
  auto count = r.read_varint();
  if (!count) return std::unexpected(count.error());
  // An older version behind the marker is still read, but without a protection part.
  return SectionHeader{*count, *version == kSchemaFormatVersion};
}

// The interner that intern_keyword would build from an empty one, keyword by keyword in the
// order given: ids 0, 1, ... by first appearance, repeats taking none. The maps are filled in
// their own order after one sort, instead of a search down a growing tree for every keyword,
// which keeps the interner section of a large database cheap to read.
KeywordInterner interner_of(std::vector<Keyword> keywords) {
  // For the keywords b, a, b the sorted order is 1, 0, 2 and the first appearances are positions 0
  // and 1. So b gets id 0, a gets id 1, `next` ends at 2, and by_keyword is filled as a, then b.
  std::vector<std::size_t> order(keywords.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Equal keywords end up together, their first appearance first.
  std::sort(order.begin(), order.end(), [&keywords](std::size_t a, std::size_t b) {
    const auto c = keywords[a] <=> keywords[b];
    // std::sort is not stable, so the position breaks ties. Without it a later copy could be
    // marked as the first and change the ids.
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<bool> first(keywords.size(), false);
  for (std::size_t i = 0; i < order.size(); ++i)
    first[order[i]] = i == 0 || keywords[order[i - 1]] != keywords[order[i]];
  KeywordInterner interner;
  std::vector<std::uint64_t> ids(keywords.size());
  // Runs in input order, so ids rise and each by_id insert belongs at the end. The keyword is
  // copied because the next loop still needs it.
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (!first[i]) continue;
    ids[i] = interner.next++;
    interner.by_id.emplace_hint(interner.by_id.end(), ids[i], keywords[i]);
  }
  // Runs in sorted order, which makes the end the right hint for by_keyword. Keywords can be moved
  // out now that all comparisons are done.
  for (std::size_t i : order) {
    if (first[i])
      interner.by_keyword.emplace_hint(interner.by_keyword.end(), std::move(keywords[i]), ids[i]);
  }
  return interner;
}

Result<KeywordInterner> decode_interner_section(std::span<const std::uint8_t> bytes) {
  Section s(bytes);
  auto count = s.reader.read_varint();
  if (!count) return std::unexpected(count.error());
  std::vector<Keyword> keywords;
  // Every keyword takes at least two bytes, so the input bounds what is reserved.
  keywords.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, bytes.size() / 2)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto keyword = read_keyword_value(s, "interner keyword");
    if (!keyword) return std::unexpected(keyword.error());
    keywords.push_back(std::move(*keyword));
  }
  if (auto end = s.reader.expect_end(); !end) return std::unexpected(end.error());
  return interner_of(std::move(keywords));
}

// A u32 big-endian length and that many bytes.
Result<std::span<const std::uint8_t>> read_sized(WireReader& r) {
  // The bytes 0, 0, 0, 5 announce a section of five bytes. The result is a view, so the input must
  // outlive the decoding of the section.
  auto length = r.read_fixed(4);
  if (!length) return std::unexpected(length.error());
  return r.read_bytes(*length);
}

}  // namespace

std::expected<DecodedAttributes, WireError> decode_attributes(std::span<const std::uint8_t> bytes) {
  Section s(bytes);
  auto header = read_header(s.reader);
  if (!header) return std::unexpected(header.error());
  DecodedAttributes out;
  for (std::uint64_t i = 0; i < header->count; ++i) {
    auto a = read_attribute(s.reader);
    if (!a) return std::unexpected(a.error());
    // A repeated attribute id keeps the attribute read last.
    out.attrs.insert_or_assign(a->id, *a);
  }
  if (auto idents = read_idents(s, out.idents); !idents) return std::unexpected(idents.error());
  if (header->has_protection) {
    if (auto p = read_protection(s, out); !p) return std::unexpected(p.error());
  }
  // When the header announced no protection part, bytes left after the idents end up here as an
  // error.
  if (auto end = s.reader.expect_end(); !end) return std::unexpected(end.error());
  return out;
}

std::expected<DecodedSchemaSnapshot, WireError> decode_schema_snapshot(
    std::span<const std::uint8_t> bytes) {
  WireReader r(bytes);
  // The first section is decoded in full before the second length is read, so an error in the
  // attributes is reported ahead of one in the interner.
  auto first = read_sized(r);
  if (!first) return std::unexpected(first.error());
  auto attributes = decode_attributes(*first);
  if (!attributes) return std::unexpected(attributes.error());
  auto second = read_sized(r);
  if (!second) return std::unexpected(second.error());
  auto interner = decode_interner_section(*second);
  if (!interner) return std::unexpected(interner.error());
  // The sections check their own ends; this check covers bytes after the second one.
  if (auto end = r.expect_end(); !end) return std::unexpected(end.error());
  return DecodedSchemaSnapshot{std::move(*attributes), std::move(*interner)};
}

}  // namespace tavoro::core
