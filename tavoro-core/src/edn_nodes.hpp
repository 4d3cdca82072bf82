// The payload nodes of EdnValue and the two kinds of block that own them. Private to tavoro-core:
// the builders in edn_value.cpp make single-node blocks, the wire decoder fills arenas.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavoro/core/edn.hpp"

namespace tavoro::core::detail {

// A Str or Symbol: the text's bytes follow the header in the same allocation.
struct TextNode {
  EdnNode h;
  std::size_t size;
  [[nodiscard]] const char* data() const noexcept {
    return reinterpret_cast<const char*>(this + 1);
  }
  [[nodiscard]] char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
  [[nodiscard]] std::string_view text() const noexcept { return {data(), size}; }
};

struct KeywordNode {
  EdnNode h;
  Keyword keyword;
};

// A List, Vector or Set: `size` values follow the header in the same allocation.
struct SeqNode {
  EdnNode h;
  std::size_t size;
  [[nodiscard]] EdnValue* data() noexcept { return reinterpret_cast<EdnValue*>(this + 1); }
  [[nodiscard]] const EdnValue* data() const noexcept {
    return reinterpret_cast<const EdnValue*>(this + 1);
  }
};

// A Map: `size` entries follow the header in the same allocation.
struct MapNode {
  EdnNode h;
  std::size_t size;
  [[nodiscard]] EdnEntry* data() noexcept { return reinterpret_cast<EdnEntry*>(this + 1); }
  [[nodiscard]] const EdnEntry* data() const noexcept {
    return reinterpret_cast<const EdnEntry*>(this + 1);
  }
};

struct TaggedNode {
  EdnNode h;
  std::string tag;
  EdnValue value;
};

static_assert(sizeof(EdnValue) == 16);
static_assert(sizeof(SeqNode) % alignof(EdnValue) == 0 && alignof(SeqNode) >= alignof(EdnValue));
static_assert(sizeof(MapNode) % alignof(EdnEntry) == 0 && alignof(MapNode) >= alignof(EdnEntry));

// Many nodes in one block: memory is taken from chunks by bumping a pointer and given back all
// at once. Nodes in an arena refer to each other through borrowed (uncounted) values only, so the
// arena never holds a reference on itself.
class EdnArena final : public EdnBlock {
 public:
  // REQUIRES: first_chunk > 0. The caller holds the one reference the arena starts with.
  static EdnArena* create(std::size_t first_chunk);

  // `bytes` of storage aligned for any node. Never fails (throws std::bad_alloc like new).
  // Inline: the decoder allocates a node per collection.
  void* allocate(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (static_cast<std::size_t>(end_ - cur_) < bytes) add_chunk(bytes);
    void* p = cur_;
    cur_ += bytes;
    return p;
  }

  // A text node holding a copy of `text`.
  TextNode* make_text(std::string_view text) {
    auto* node =
        new (allocate(sizeof(TextNode) + text.size())) TextNode{EdnNode{this}, text.size()};
    if (!text.empty()) std::memcpy(node->data(), text.data(), text.size());
    return node;
  }
  KeywordNode* make_keyword(Keyword keyword);
  TaggedNode* make_tagged(std::string tag, EdnValue value);
  // Takes over one reference on another block, dropped when this arena is freed, so that nodes
  // of this arena may borrow that block's nodes.
  void keep(EdnBlock* other);
  // Collection nodes, whose elements are borrowed values of this arena or scalars (nothing that
  // holds a reference: the arena never destroys them, so these nodes need no destructor).
  // A sequence node of `count` slots of raw storage: the caller constructs every slot
  // (std::construct_at) before the node is read; the decoder fills them straight from the input.
  SeqNode* make_seq(std::size_t count) {
    auto* node =
        new (allocate(sizeof(SeqNode) + count * sizeof(EdnValue))) SeqNode{EdnNode{this}, count};
    return node;
  }
  // A map node of `count` Nil entries.
  MapNode* make_map(std::size_t count) {
    auto* node =
        new (allocate(sizeof(MapNode) + count * sizeof(EdnEntry))) MapNode{EdnNode{this}, count};
    std::uninitialized_value_construct_n(node->data(), count);
    return node;
  }

 private:
  struct Chunk {
    Chunk* next;
    std::size_t size;
  };
  explicit EdnArena(std::size_t first_chunk) noexcept;
  static void release_arena(EdnBlock* block) noexcept;
  void add_chunk(std::size_t at_least);
  template <class Node, class... Args>
  Node* make_owning(Args&&... args);

  Chunk* chunks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_chunk_;
  // Nodes whose members own heap memory of their own (keywords and tags longer than the inline
  // buffer of a string).
  std::vector<std::pair<void (*)(void*), void*>> destroy_;
};

// The door through which the decoder builds values on arena nodes.
class EdnBuilder {
 public:
  // A value that refers to `node` without holding a reference: only for values stored inside
  // the same arena, or kept on a scratch stack while the arena is alive.
  static EdnValue borrowed(EdnKind kind, const EdnNode* node) noexcept {
    return EdnValue(kind, node, false);
  }
  // Turns a borrowed value into one that holds the reference the caller gives up.
  static EdnValue adopt(EdnValue&& borrowed_value) noexcept {
    EdnValue v(std::move(borrowed_value));
    v.counted_ = EdnValue::has_node(v.kind_);
    return v;
  }
  static bool counted(const EdnValue& v) noexcept { return v.counted_; }
  // The node of a value of a node-holding kind, null for the others.
  static const EdnNode* node_of(const EdnValue& v) noexcept {
    return EdnValue::has_node(v.kind_) ? v.p_.node : nullptr;
  }
  // Turns a counted value into a borrowed one; the caller takes over its reference.
  static void disown(EdnValue& v) noexcept { v.counted_ = false; }
};

// Drops one reference on a block, freeing it with the last. Freeing a collection drops its
// elements' references in turn; blocks freed that way wait on a per-thread list instead of being
// freed from inside their parent's release, so a value nested a million levels deep is freed
// without a million stack frames.
void unref(EdnBlock* block) noexcept;

}  // namespace tavoro::core::detail
