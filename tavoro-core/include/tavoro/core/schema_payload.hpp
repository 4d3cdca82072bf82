// Schema payloads: the attributes section a subscription handshake carries, and the schema
// snapshot (attributes section plus keyword interner section) of a published snapshot.
//
// Attributes section: varint first; all bits set is a format marker followed by varint version
// (at most 2) and the varint attribute count, any other value is the count itself. Per attribute:
// varint id, value-type byte, cardinality byte, uniqueness byte, flags byte (bit 0 component,
// bit 1 indexed, bit 2 no history). Then varint ident count and per ident an EDN keyword and a
// varint entity id. Version 2 adds protection classes and protection timelines. Each section has
// its own text table and must be consumed exactly.
//
// Schema snapshot: u32 big-endian length, attributes section, u32 length, interner section
// (varint count, then EDN keywords interned in order from id 0), nothing after.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/core/schema_records.hpp"
#include "tavoro/core/wire_error.hpp"

namespace tavoro::core {

// At most this many timeline entries are reserved up front, whatever count the input announces.
inline constexpr std::size_t kTimelineReserveCap = 1024;
// The first varint of a marked attributes section.
inline constexpr std::uint64_t kSchemaFormatMarker = ~std::uint64_t{0};
// The newest attributes-section format this build reads.
inline constexpr std::uint64_t kSchemaFormatVersion = 2;

struct DecodedAttributes {
  // A later record with the same id replaces an earlier one.
  std::map<EntityId, Attribute> attrs;
  Idents idents;
  // Empty unless the section has format version 2.
  std::map<EntityId, ProtectionClass> classes;
  ProtectionTimeline timelines;

  friend bool operator==(const DecodedAttributes&, const DecodedAttributes&) = default;
};

struct DecodedSchemaSnapshot {
  DecodedAttributes attributes;
  KeywordInterner interner;
};

// Decodes a whole attributes section. Fails with the first WireError met: truncated,
// schema_format_too_new(version), invalid_field ("value type", "cardinality", "unique",
// "ident keyword", "protection class key", "protection algorithm", "protection scope",
// "on-missing-key policy", "legacy-plaintext policy"), length_out_of_range (a padding or epoch
// above 2^32 - 1, or a varint too long), trailing_bytes, or any error of the EDN values inside.
[[nodiscard]] std::expected<DecodedAttributes, WireError> decode_attributes(
    std::span<const std::uint8_t> bytes);

// Decodes a whole schema snapshot: the attributes section and a new interner built from the
// interner section. Fails as decode_attributes, with invalid_field "interner keyword" for a
// non-keyword in the interner section, truncated when a section is shorter than its length
// says, and trailing_bytes for bytes after a section or after the snapshot.
[[nodiscard]] std::expected<DecodedSchemaSnapshot, WireError> decode_schema_snapshot(
    std::span<const std::uint8_t> bytes);

}  // namespace tavoro::core
