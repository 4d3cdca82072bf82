#include "tavoro/core/edn_block_builder.hpp"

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

// A value of `node` that holds a reference of its own on the node's block.
EdnValue handed_out(EdnKind kind, const detail::EdnNode* node) {
  node->owner->refs.fetch_add(1, std::memory_order_relaxed);
  return detail::EdnBuilder::adopt(detail::EdnBuilder::borrowed(kind, node));
}

}  // namespace

EdnBlockBuilder::EdnBlockBuilder() : arena_(detail::EdnArena::create(kFirstChunk)) {}

EdnBlockBuilder::~EdnBlockBuilder() {
  detail::unref(arena_);
}

// Each value handed out takes one reference on the block; values stored inside its nodes borrow.
EdnValue EdnBlockBuilder::str(std::string_view text) {
  return handed_out(EdnKind::Str, &arena_->make_text(text)->h);
}

EdnValue EdnBlockBuilder::tagged_long(std::string_view tag, std::int64_t n) {
  return handed_out(EdnKind::Tagged,
                    &arena_->make_tagged(std::string(tag), EdnValue::long_value(n))->h);
}

EdnValue EdnBlockBuilder::tagged_hex(std::string_view tag, std::span<const std::uint8_t> bytes) {
  auto* text = make_hex_text(*arena_, bytes);
  auto* node =
      arena_->make_tagged(std::string(tag), detail::EdnBuilder::borrowed(EdnKind::Str, &text->h));
  return handed_out(EdnKind::Tagged, &node->h);
}

}  // namespace tavoro::core
