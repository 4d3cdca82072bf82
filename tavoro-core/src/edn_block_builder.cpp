#include "tavoro/core/edn_block_builder.hpp"

#include <memory>
#include <string>

#include "edn_nodes.hpp"
#include "tavoro/core/coding.hpp"

namespace tavoro::core {
namespace {

// The first chunk of a block; later chunks double up to the arena's limit.
constexpr std::size_t kFirstChunk = 4096;

// A text node of the hexadecimal digits of `bytes`, written in place.
detail::TextNode* make_hex_text(detail::EdnArena& arena, std::span<const std::uint8_t> bytes) {
  const std::size_t size = 2 * bytes.size();
  auto* node = new (arena.allocate(sizeof(detail::TextNode) + size))
      detail::TextNode{detail::EdnNode{&arena}, size};
  write_hex(bytes, node->data());
  return node;
}

// A value of `node` that holds a reference of its own on the node's block, or when `lent` one
// that borrows it.
EdnValue handed_out(EdnKind kind, const detail::EdnNode* node, bool lent) {
  if (lent) return detail::EdnBuilder::borrowed(kind, node);
  node->owner->refs.fetch_add(1, std::memory_order_relaxed);
  return detail::EdnBuilder::adopt(detail::EdnBuilder::borrowed(kind, node));
}

// Moves `value` into a slot of a node of `arena`: a borrowed value, its reference given back to
// its block, which this arena or its kept list holds for as long as the slot lives.
void store(detail::EdnArena& arena, EdnValue& value, EdnValue* slot) {
  const detail::EdnNode* node = detail::EdnBuilder::node_of(value);
  if (node != nullptr && detail::EdnBuilder::counted(value)) {
    if (node->owner == &arena) {
      // The builder's own reference keeps the count above zero.
      arena.refs.fetch_sub(1, std::memory_order_relaxed);
    } else {
      arena.keep(node->owner);
    }
    detail::EdnBuilder::disown(value);
  }
  std::construct_at(slot, std::move(value));
}

}  // namespace

EdnBlockBuilder::EdnBlockBuilder(bool lending)
    : arena_(detail::EdnArena::create(kFirstChunk)), lending_(lending) {}

EdnBlockBuilder::~EdnBlockBuilder() {
  detail::unref(arena_);
}

// Each value handed out takes one reference on the block; values stored inside its nodes borrow.
EdnValue EdnBlockBuilder::str(std::string_view text) {
  return handed_out(EdnKind::Str, &arena_->make_text(text)->h, lending_);
}

EdnValue EdnBlockBuilder::tagged_long(std::string_view tag, std::int64_t n) {
  return handed_out(EdnKind::Tagged,
                    &arena_->make_tagged(std::string(tag), EdnValue::long_value(n))->h, lending_);
}

EdnValue EdnBlockBuilder::tagged_hex(std::string_view tag, std::span<const std::uint8_t> bytes) {
  auto* text = make_hex_text(*arena_, bytes);
  auto* node =
      arena_->make_tagged(std::string(tag), detail::EdnBuilder::borrowed(EdnKind::Str, &text->h));
  return handed_out(EdnKind::Tagged, &node->h, lending_);
}

}  // namespace tavoro::core

namespace tavoro::core {

EdnValue EdnBlockBuilder::vector(std::span<EdnValue> items) {
  detail::SeqNode* node = arena_->make_seq(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    store(*arena_, items[i], node->data() + i);
  return handed_out(EdnKind::Vector, &node->h, lending_);
}

EdnValue EdnBlockBuilder::map(std::span<EdnEntry> entries) {
  detail::MapNode* node = arena_->make_map(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The node's entries are Nil, whose destruction does nothing: built over in place.
    EdnEntry* slot = node->data() + i;
    store(*arena_, entries[i].first, &slot->first);
    store(*arena_, entries[i].second, &slot->second);
  }
  return handed_out(EdnKind::Map, &node->h, lending_);
}

EdnValue EdnBlockBuilder::lend(const EdnValue& value) {
  const detail::EdnNode* node = detail::EdnBuilder::node_of(value);
  if (node == nullptr) return value;
  if (node->owner != arena_) {
    // Blocks of a few dozen bytes lie at addresses that share their low bits: a multiplicative
    // hash spreads them over the slots.
    const std::uint64_t hash =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node->owner)) *
        0x9E3779B97F4A7C15u;
    static_assert(std::tuple_size_v<decltype(held_)> == 16, "the hash's top four bits pick");
    const void*& seen = held_[hash >> 60];
    if (seen != node->owner) {
      // The arena keeps the block until it is freed, so the slot never names a freed block.
      node->owner->refs.fetch_add(1, std::memory_order_relaxed);
      arena_->keep(node->owner);
      seen = node->owner;
    }
  }
  return detail::EdnBuilder::borrowed(value.kind(), node);
}

}  // namespace tavoro::core
