// Many small EDN values built into one shared block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tavoro/core/edn.hpp"

namespace tavoro::core {

namespace detail {
class EdnArena;
}  // namespace detail

// Builds texts and tagged scalars into one reference-counted block, as the wire decoder builds the
// nodes of one value: no allocation per value. Every value handed out holds its own reference on
// the block, so it stays valid after the builder is gone, for as long as the value or a copy of
// it lives; the block is freed with the last of them. A single kept value keeps the whole block,
// so this suits values that are made and dropped together (the rows of one result).
// Used by one thread at a time; the values it makes may go anywhere.
//
// A lending builder hands out lent values instead: they hold no reference of their own, so
// making them and storing them in the block's collections costs no reference counting. A lent
// value is valid only while its builder lives; a copy of it is an ordinary value holding its own
// reference, which is how a lent value outlives the builder. A value lent by one builder may go
// into the collections of that builder only (another one would not keep its block).
class EdnBlockBuilder {
 public:
  explicit EdnBlockBuilder(bool lending = false);
  ~EdnBlockBuilder();
  EdnBlockBuilder(const EdnBlockBuilder&) = delete;
  EdnBlockBuilder& operator=(const EdnBlockBuilder&) = delete;

  // A Str holding a copy of `text`.
  [[nodiscard]] EdnValue str(std::string_view text);
  // Tagged `tag` around a Long.
  [[nodiscard]] EdnValue tagged_long(std::string_view tag, std::int64_t n);
  // Tagged `tag` around a Str of two lower-case hexadecimal digits per byte of `bytes`.
  [[nodiscard]] EdnValue tagged_hex(std::string_view tag, std::span<const std::uint8_t> bytes);
  // A Vector or Map in the block, its elements moved out of the caller's buffer (left Nil). An
  // element made by this builder is stored as it is; any other element's node is kept alive by
  // the block until the block goes.
  [[nodiscard]] EdnValue vector(std::span<EdnValue> items);
  [[nodiscard]] EdnValue map(std::span<EdnEntry> entries);
  // `value` as a lent value of this builder (valid while it lives): the block keeps `value`'s
  // node alive. A small table remembers the other blocks it holds a reference on, so lending
  // the same value (a key every map repeats) again and again costs no reference counting; a
  // block the table has let go of is kept again when met again.
  [[nodiscard]] EdnValue lend(const EdnValue& value);

 private:
  detail::EdnArena* arena_;
  bool lending_;
  // Blocks the arena holds a reference on, by a hash of their address: a block lent from again
  // is found without a search.
  std::array<const void*, 16> held_{};
};

}  // namespace tavoro::core
