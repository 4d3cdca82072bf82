// Writers of the payloads the library only reads: datom lists, attributes sections, interner
// sections and schema snapshots, byte for byte in the layouts the decoders expect. Fixtures (test
// transactors, snapshot stores) and the decoders' tests build their inputs with them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/core/schema_payload.hpp"
#include "tavoro/core/wire_primitives.hpp"

namespace tavoro::testing {

using Bytes = std::vector<std::uint8_t>;

// One typed datom value in the datom-list form, its texts through `writer`'s table. Keyword
// values are written as the text of their keyword in `interner`.
// REQUIRES: every keyword id is known to `interner`.
void write_datom_value(core::WireWriter& writer, const core::DatomValue& value,
                       const core::KeywordInterner& interner);

// A whole datom list: count, then e, a, tx, added and value of each datom.
[[nodiscard]] Bytes write_wire_datoms(std::span<const core::Datom> datoms,
                                      const core::KeywordInterner& interner);

// An attributes section. `version` absent writes the unmarked form; present writes the marker
// and that version, with the protection classes and timelines of `attributes` when it is 2.
// Attributes, idents, classes and timelines are written in map order.
[[nodiscard]] Bytes write_attributes_section(const core::DecodedAttributes& attributes,
                                             std::optional<std::uint64_t> version);

// An interner section listing `keywords` in order (repeats allowed).
[[nodiscard]] Bytes write_interner_section(std::span<const core::Keyword> keywords);

// A schema snapshot around two sections: u32 big-endian lengths before each.
[[nodiscard]] Bytes write_schema_snapshot(std::span<const std::uint8_t> attributes_section,
                                          std::span<const std::uint8_t> interner_section);

}  // namespace tavoro::testing
