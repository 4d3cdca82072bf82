// The binary wire form of EDN values: what carries queries, arguments, results and transaction
// data in and out of the process.
//
// A value is one tag byte and its payload: 0x00 nil; 0x10 bool (one byte, non-zero is true);
// 0x20 long (zigzag varint); 0x30 double (8-byte order key); 0x61 keyword, 0x71 string and
// 0xa5 symbol (interned texts; a keyword's text is "name" or "ns/name"); 0xa0 list, 0xa1 vector
// and 0xa3 set (varint count, then the members); 0xa2 map (varint count, then key and value of
// each entry); 0xa4 tagged (interned tag text, then the value). All texts of one payload share
// one intern table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tavoro/core/edn.hpp"
#include "tavoro/core/wire_error.hpp"
#include "tavoro/core/wire_primitives.hpp"

namespace tavoro::core {

// The deepest nesting the decoder accepts. Every list, vector, map, set and tagged value is one
// level around its contents; a scalar has none. So 512 vectors nested in each other decode, and
// 513 fail with WireError::nesting_too_deep(), as does a value 512 levels down inside a tagged
// value. The limit keeps decoding, comparing, printing and destroying hostile input off the end
// of the stack.
inline constexpr std::size_t kWireMaxDepth = 512;

// The wire form of `value`. Map entries and set members are written in stored order. Never
// fails (a value nested deeper than kWireMaxDepth encodes, but will not decode).
[[nodiscard]] std::vector<std::uint8_t> encode_wire(const EdnValue& value);

// Appends the wire form of `value` to `writer`, its texts going through the writer's intern
// table: for payloads that embed EDN values among other fields.
void encode_wire_value(WireWriter& writer, const EdnValue& value);

// Decodes exactly one value from `bytes`. Maps come back with their entries sorted by key (a
// stable sort: equal keys are all kept, in input order); sets sorted and without duplicates.
// Fails with the first error met: truncated, unknown_tag, invalid_intern_ref, invalid_utf8,
// length_out_of_range, nesting_too_deep, or trailing_bytes when bytes are left over. Nothing
// partial is returned.
[[nodiscard]] std::expected<EdnValue, WireError> decode_wire(std::span<const std::uint8_t> bytes);

// Decodes one value at the reader's position, reading and adding texts through `table`, and
// leaves the reader after it. Fails as decode_wire, except that bytes after the value are left
// to the caller.
[[nodiscard]] std::expected<EdnValue, WireError> decode_wire_value(WireReader& reader,
                                                                   WireTextTable& table);

// Decodes one value that should be a keyword, for payloads made of many keywords: a keyword is
// read in place and parsed from its text, without a value being built. Any other value is
// decoded as decode_wire_value does and gives none. Fails as decode_wire_value.
[[nodiscard]] std::expected<std::optional<Keyword>, WireError> decode_wire_keyword(
    WireReader& reader, WireTextTable& table);

}  // namespace tavoro::core
