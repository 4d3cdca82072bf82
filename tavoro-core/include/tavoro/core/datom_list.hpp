// Datom lists: the datoms of a transaction report or of a datom-scan chunk, in the primitives of
// the binary wire form.
//
// Layout: varint count, then per datom varint e, varint a, varint tx, one byte added (non-zero
// is true) and a typed value. Typed values have tags of their own: 0x10 bool (one byte), 0x20
// long and 0x40 instant (zigzag varints), 0x30 double (8-byte order key), 0x50 uuid (16 bytes
// big-endian), 0x61 keyword and 0x71 string (interned texts), 0x81 bytes (varint length and raw
// bytes), 0x90 ref (plain varint), 0xa6 sealed (8-byte class id, 4-byte epoch, value-type code,
// varint body length and body). One text table serves the whole list.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/core/wire_error.hpp"

namespace tavoro::core {

// At most this many datoms are reserved up front, whatever count the input announces.
inline constexpr std::size_t kDatomListReserveCap = 65536;

// The datoms of a whole datom list. Keyword values are interned into `interner` as
// intern_keyword does (compare it before and after to learn whether it grew). Fails with the
// first WireError met (truncated, unknown_tag, invalid_intern_ref, invalid_utf8,
// length_out_of_range, invalid_field "value type" for a sealed value-type code above 8,
// trailing_bytes); nothing partial is returned and a failed decode leaves `interner` unchanged.
// REQUIRES: exclusive access to `interner`.
[[nodiscard]] std::expected<std::vector<Datom>, WireError> decode_wire_datoms(
    std::span<const std::uint8_t> bytes, KeywordInterner& interner);

}  // namespace tavoro::core
