#include <algorithm>
#include <cstdint>
#include <memory>

#include "edn_nodes.hpp"

namespace tavoro::core::detail {

namespace {
// Chunks double from the first size up to this, so a large value needs few of them and a small
// one wastes little.
constexpr std::size_t kMaxChunkGrowth = std::size_t{1} << 20;

template <class Node>
void destroy_node(void* node) {
  static_cast<Node*>(node)->~Node();
}

void drop_kept(void* block) {
  unref(static_cast<EdnBlock*>(block));
}
}  // namespace

namespace {
// Blocks whose last reference went while another block was being freed on this thread. A block
// with no reference left has no use for its count, so the list runs through the counts: freeing
// allocates nothing, however many blocks a value holds.
struct PendingRelease {
  EdnBlock* head = nullptr;
  bool releasing = false;
};
thread_local PendingRelease t_pending;

static_assert(sizeof(std::uintptr_t) <= sizeof(EdnBlock::refs), "a count must hold a pointer");

EdnBlock* next_pending(const EdnBlock* block) noexcept {
  return reinterpret_cast<EdnBlock*>(
      static_cast<std::uintptr_t>(block->refs.load(std::memory_order_relaxed)));
}
}  // namespace

void unref(EdnBlock* block) noexcept {
  if (block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  PendingRelease& pending = t_pending;
  if (pending.releasing) {
    block->refs.store(reinterpret_cast<std::uintptr_t>(pending.head), std::memory_order_relaxed);
    pending.head = block;
    return;
  }
  pending.releasing = true;
  block->release(block);
  while (pending.head != nullptr) {
    EdnBlock* next = pending.head;
    pending.head = next_pending(next);
    next->release(next);
  }
  pending.releasing = false;
}

EdnArena::EdnArena(std::size_t first_chunk) noexcept : next_chunk_(first_chunk) {
  release = &EdnArena::release_arena;
}

EdnArena* EdnArena::create(std::size_t first_chunk) {
  return new EdnArena(first_chunk);
}

void EdnArena::release_arena(EdnBlock* block) noexcept {
  auto* arena = static_cast<EdnArena*>(block);
  for (auto it = arena->destroy_.rbegin(); it != arena->destroy_.rend(); ++it) {
    it->first(it->second);
  }
  for (Chunk* c = arena->chunks_; c != nullptr;) {
    Chunk* next = c->next;
    ::operator delete(static_cast<void*>(c));
    c = next;
  }
  delete arena;
}

void EdnArena::add_chunk(std::size_t at_least) {
  const std::size_t size = std::max(next_chunk_, at_least + sizeof(Chunk));
  next_chunk_ = std::min(next_chunk_ * 2, std::max(next_chunk_, kMaxChunkGrowth));
  auto* chunk = static_cast<Chunk*>(::operator new(size));
  chunk->next = chunks_;
  chunk->size = size;
  chunks_ = chunk;
  cur_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + size;
}

// Constructs a node whose members own memory, and registers its destructor. The slot in the
// destructor list is taken first, so a failure to grow the list cannot leave a node unfreed.
template <class Node, class... Args>
Node* EdnArena::make_owning(Args&&... args) {
  destroy_.emplace_back(&destroy_node<Node>, nullptr);
  try {
    auto* node = new (allocate(sizeof(Node))) Node{EdnNode{this}, std::forward<Args>(args)...};
    destroy_.back().second = node;
    return node;
  } catch (...) {
    destroy_.pop_back();
    throw;
  }
}

void EdnArena::keep(EdnBlock* other) {
  // A block kept moments ago (the keys every map of a result repeats) needs no second entry.
  constexpr std::size_t kRecent = 8;
  const std::size_t n = destroy_.size();
  for (std::size_t i = n; i > 0 && i + kRecent > n; --i) {
    if (destroy_[i - 1].first == &drop_kept && destroy_[i - 1].second == other) {
      other->refs.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }
  try {
    destroy_.emplace_back(&drop_kept, other);
  } catch (...) {
    unref(other);
    throw;
  }
}

KeywordNode* EdnArena::make_keyword(Keyword keyword) {
  return make_owning<KeywordNode>(std::move(keyword));
}

TaggedNode* EdnArena::make_tagged(std::string tag, EdnValue value) {
  return make_owning<TaggedNode>(std::move(tag), std::move(value));
}

}  // namespace tavoro::core::detail
