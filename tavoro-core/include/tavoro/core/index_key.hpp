// Index keys: datoms as byte strings whose unsigned byte order is the order of one index.
//
// Each key is the components of its order, entity ids as 8 big-endian bytes and the value in its
// sortable form, followed by 8 big-endian bytes of (tx << 1) + added. Stored index segments hold
// these keys, so the layout is a storage format.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/sortable.hpp"

namespace tavoro::core {

// The four sort orders; the numbers and names travel on the wire and to Python.
enum class IndexKind : std::uint8_t {
  Eavt = 0,  // e, a, v, tail
  Aevt = 1,  // a, e, v, tail
  Avet = 2,  // a, v, e, tail
  Vaet = 3,  // v, a, e, tail
};

inline constexpr std::uint8_t kIndexKindCount = 4;
// The four names in number order, four characters each.
inline constexpr std::string_view kIndexKindNames = "eavtaevtavetvaet";

// "eavt", "aevt", "avet" or "vaet".
[[nodiscard]] std::string_view index_kind_name(IndexKind kind) noexcept;
// The kind named exactly `name`; absent otherwise.
[[nodiscard]] std::optional<IndexKind> index_kind_from_name(std::string_view name) noexcept;
// The kind numbered `number`; absent for 4 and above.
[[nodiscard]] std::optional<IndexKind> index_kind_from_number(std::uint8_t number) noexcept;

// Appends the key of `datom` in the order `kind` to `out`. Never fails.
void append_index_key(IndexKind kind, const Datom& datom, std::string& out);
[[nodiscard]] std::string encode_index_key(IndexKind kind, const Datom& datom);

// The prefix of every key of `kind` whose leading components equal the given ones: the leading
// components of the order that are given, stopping at the first one that is not (components
// given after a missing one are not used). An empty prefix spans the whole index.
[[nodiscard]] std::string index_key_prefix(IndexKind kind, std::optional<EntityId> e,
                                           std::optional<EntityId> a,
                                           const std::optional<DatomValue>& v);

// The datom of a key of `kind`. Fails with Truncated when a fixed-width component or the tail is
// short, TrailingBytes when more than the 8 tail bytes follow the third component, or with the
// value's own error unchanged.
[[nodiscard]] std::expected<Datom, SortableError> decode_index_key(IndexKind kind,
                                                                   std::string_view bytes);

}  // namespace tavoro::core
