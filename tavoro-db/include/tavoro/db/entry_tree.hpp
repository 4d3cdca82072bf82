// A persistent sorted set of index entries in the order of one index.
//
// A B+tree whose leaves hold entries in one contiguous array and whose inner nodes hold their
// separators in one contiguous array beside the child pointers. An update copies the nodes on
// the path to the leaf it changes and shares every other node with the version it came from, so
// old versions stay valid and unchanged while somebody holds them; nodes made by the same handle
// and not yet shared are updated in place, which keeps a batch of updates to one path cheap.
// Nodes are reference counted atomically and immutable once shared, so versions and cursors may
// be read from any thread. A handle is a value: it must not be updated and read concurrently.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "tavoro/core/index_key.hpp"
#include "tavoro/db/index_entry.hpp"

namespace tavoro::db {

namespace tree_detail {
// Entries per leaf and children per inner node. 64 keeps a leaf at 2 KiB (a scan streams
// through it) and four levels above the leaves hold sixteen million entries.
inline constexpr std::uint32_t kLeafSlots = 64;
inline constexpr std::uint32_t kInnerSlots = 64;
// Enough for any tree of 2^64 entries with half-full nodes.
inline constexpr std::uint32_t kMaxDepth = 16;

// The leaves one build made, in one block of memory that goes when its last leaf does.
struct LeafSlab;

struct Node {
  Node() = default;
  // A copy starts with one reference, held by whoever made it, and is a block of its own.
  Node(const Node& o) noexcept : count(o.count), leaf(o.leaf) {}
  Node& operator=(const Node&) = delete;

  std::atomic<std::uint32_t> refs{1};
  std::uint32_t count = 0;  // entries (leaf) or children (inner)
  bool leaf = true;
  LeafSlab* slab = nullptr;  // set on a leaf that lives in a slab
};
struct Leaf : Node {
  std::array<IndexEntry, kLeafSlots> entries;
};
// seps[i] is at or below every entry under kids[i] and above every entry under kids[i - 1];
// seps[0] is never consulted.
struct Inner : Node {
  std::array<IndexEntry, kInnerSlots> seps;
  std::array<Node*, kInnerSlots> kids;
};
}  // namespace tree_detail

class EntryTree {
 public:
  class Cursor;

  EntryTree() = default;
  EntryTree(core::IndexKind kind, bool full) : kind_(kind), full_(full) {}
  EntryTree(const EntryTree& other) noexcept;
  EntryTree(EntryTree&& other) noexcept;
  EntryTree& operator=(EntryTree other) noexcept;
  ~EntryTree();

  [[nodiscard]] core::IndexKind kind() const noexcept { return kind_; }
  // Keeps alive what the entries' referenced values live in, for as long as this version or a
  // cursor over it lives.
  void keep(std::shared_ptr<const void> holder) { keep_ = std::move(holder); }
  // True when the order includes the tail (the History view's indexes).
  [[nodiscard]] bool full() const noexcept { return full_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // A tree of `entries`. REQUIRES: strictly ascending in the tree's order.
  [[nodiscard]] static EntryTree from_sorted(core::IndexKind kind, bool full,
                                             std::span<const IndexEntry> entries);
  class Filler;

  // Stores entry, replacing an equal one. Returns true when it was new.
  bool insert(const IndexEntry& entry);
  // Removes the entry equal to `entry`. Returns true when there was one.
  bool erase(const IndexEntry& entry);

  // Cursor at the first entry for which below(entry) is false. REQUIRES: below is monotone in
  // the tree's order (true for a prefix of the entries, false for the rest).
  template <class Below>
  [[nodiscard]] Cursor lower_bound(Below&& below) const;
  [[nodiscard]] Cursor begin() const;
  // Cursor at entry `index` of `leaf`, a leaf of this version found without a search (through a
  // directory). It walks on like any other cursor.
  [[nodiscard]] Cursor at(const tree_detail::Leaf* leaf, std::uint32_t index) const;
  // at() for a position known to hold an entry (index below the leaf's count): nothing of the
  // leaf is read.
  [[nodiscard]] Cursor at_entry(const tree_detail::Leaf* leaf, std::uint32_t index) const;

  // Calls fn(leaf) for every leaf in order.
  template <class Fn>
  void for_each_leaf(Fn&& fn) const;

 private:
  friend class Cursor;
  using Node = tree_detail::Node;
  using Leaf = tree_detail::Leaf;
  using Inner = tree_detail::Inner;

  [[nodiscard]] bool less(const IndexEntry& x, const IndexEntry& y) const noexcept {
    return entry_cmp(kind_, x, y, full_) < 0;
  }
  // The child of an inner node whose range holds the first entry for which below is false.
  template <class Below>
  static std::uint32_t route(const Inner& n, Below& below) {
    std::uint32_t lo = 1, hi = n.count;
    while (lo < hi) {
      std::uint32_t mid = (lo + hi) / 2;
      if (below(n.seps[mid]))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo - 1;
  }
  template <class Below>
  static std::uint32_t leaf_lower(const Leaf& n, std::uint32_t from, Below& below) {
    std::uint32_t lo = from, hi = n.count;
    while (lo < hi) {
      std::uint32_t mid = (lo + hi) / 2;
      if (below(n.entries[mid]))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  static Node* retain(Node* n) noexcept {
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  static void release(Node* n) noexcept;
  // The node to change in place: n itself when this handle alone holds it (and every node above
  // it), else a fresh copy that shares n's children.
  Node* own(Node* n, bool mine);
  struct Split {
    Node* right = nullptr;  // set when the node split
    IndexEntry sep;         // the first entry under right
  };
  Split insert_into(Node* n, const IndexEntry& entry, bool& added);
  // Returns true when the entry was found; the node may be left empty.
  bool erase_from(Node* n, const IndexEntry& entry);

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> keep_;
  core::IndexKind kind_ = core::IndexKind::Eavt;
  bool full_ = false;
};

// Builds a tree whose entries are written straight to their final positions, in any order: a
// sort or a scatter fills the leaves themselves instead of an array that is then copied.
class EntryTree::Filler {
 public:
  // Room for `size` entries at positions 0 .. size - 1.
  Filler(core::IndexKind kind, bool full, std::size_t size);
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;
  ~Filler();

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // REQUIRES: i < size().
  [[nodiscard]] IndexEntry& operator[](std::size_t i) noexcept {
    return leaves_[i / tree_detail::kLeafSlots].entries[i % tree_detail::kLeafSlots];
  }
  // The tree of the first `used` positions (at most size()). REQUIRES: each of them written,
  // strictly ascending in the tree's order.
  [[nodiscard]] EntryTree finish(std::size_t used) &&;

 private:
  friend class EntryTree;
  tree_detail::LeafSlab* slab_ = nullptr;
  tree_detail::Leaf* leaves_ = nullptr;
  std::size_t size_ = 0;
  core::IndexKind kind_;
  bool full_;
};

// A position in one version of a tree; it holds that version's root, so it stays valid while
// newer versions are made.
class EntryTree::Cursor {
 public:
  Cursor() = default;
  Cursor(const Cursor& o);
  Cursor(Cursor&& o) noexcept;
  Cursor& operator=(Cursor o) noexcept;
  ~Cursor() { release(root_); }

  [[nodiscard]] bool valid() const noexcept { return depth_ != 0; }
  [[nodiscard]] core::IndexKind kind() const noexcept { return kind_; }
  [[nodiscard]] bool full() const noexcept { return full_; }
  // REQUIRES: valid().
  [[nodiscard]] const IndexEntry& entry() const noexcept {
    const Frame& f = path_[depth_ - 1];
    return static_cast<const Leaf*>(f.node)->entries[f.index];
  }
  // The entries from the current one to the end of its leaf. REQUIRES: valid().
  [[nodiscard]] std::span<const IndexEntry> rest_of_leaf() const noexcept {
    const Frame& f = path_[depth_ - 1];
    const auto& leaf = *static_cast<const Leaf*>(f.node);
    return {leaf.entries.data() + f.index, leaf.count - f.index};
  }
  // Moves n entries forward, n at most rest_of_leaf().size(). REQUIRES: valid().
  void advance(std::size_t n) {
    Frame& f = path_[depth_ - 1];
    f.index += static_cast<std::uint32_t>(n);
    if (f.index >= f.node->count) next_leaf();
  }
  // Moves to the next entry; invalid after the last one.
  void next() {
    Frame& f = path_[depth_ - 1];
    if (++f.index < f.node->count) return;
    next_leaf();
  }
  // Moves forward to the first entry at or after the current one for which below is false.
  template <class Below>
  void seek(Below&& below);

 private:
  friend class EntryTree;
  struct Frame {
    const Node* node;
    std::uint32_t index;
  };
  template <class Below>
  Cursor(const EntryTree& tree, Below& below);
  template <class Below>
  void descend(Below& below);
  // Descends from n, whose frame goes at the current depth, to the first entry not below.
  template <class Below>
  void descend_from(const Node* n, Below& below);
  void next_leaf();
  // Past the end of the leaf a directory placed the cursor in: find the path to what follows.
  void reattach();
  void descend_leftmost(const Node* n);

  Node* root_ = nullptr;
  std::shared_ptr<const void> keep_;
  std::array<Frame, tree_detail::kMaxDepth> path_{};
  std::uint32_t depth_ = 0;
  core::IndexKind kind_ = core::IndexKind::Eavt;
  bool full_ = false;
  // True while the path holds only the leaf (the cursor came from at()).
  bool detached_ = false;
};

template <class Below>
EntryTree::Cursor::Cursor(const EntryTree& tree, Below& below)
    : root_(retain(tree.root_)), keep_(tree.keep_), kind_(tree.kind_), full_(tree.full_) {
  descend(below);
}

template <class Below>
void EntryTree::Cursor::descend(Below& below) {
  depth_ = 0;
  if (root_ == nullptr || root_->count == 0) return;
  descend_from(root_, below);
}

template <class Below>
void EntryTree::Cursor::descend_from(const Node* n, Below& below) {
  while (!n->leaf) {
    const auto& inner = *static_cast<const Inner*>(n);
    std::uint32_t c = route(inner, below);
    path_[depth_++] = {n, c};
    n = inner.kids[c];
  }
  std::uint32_t i = leaf_lower(*static_cast<const Leaf*>(n), 0, below);
  path_[depth_++] = {n, i};
  // Past the end of this leaf: the answer is the first entry of the next one.
  if (i == n->count) next_leaf();
}

template <class Below>
void EntryTree::Cursor::seek(Below&& below) {
  if (!valid() || !below(entry())) return;
  // Most seeks of a merge land in the same leaf.
  Frame& f = path_[depth_ - 1];
  const auto& leaf = *static_cast<const Leaf*>(f.node);
  if (!below(leaf.entries[leaf.count - 1])) {
    f.index = leaf_lower(leaf, f.index, below);
    return;
  }
  if (detached_) {
    detached_ = false;
    descend(below);
    return;
  }
  // Climb to the lowest ancestor whose subtree holds the target (its last separator is not
  // below it), or to the root, then descend again.
  while (depth_ > 1) {
    --depth_;
    const auto& inner = *static_cast<const Inner*>(path_[depth_ - 1].node);
    if (!below(inner.seps[inner.count - 1])) break;
  }
  --depth_;
  descend_from(path_[depth_].node, below);
}

template <class Below>
EntryTree::Cursor EntryTree::lower_bound(Below&& below) const {
  return Cursor(*this, below);
}

template <class Fn>
void EntryTree::for_each_leaf(Fn&& fn) const {
  for (Cursor c = begin(); c.valid();) {
    const auto& leaf = *static_cast<const Leaf*>(c.path_[c.depth_ - 1].node);
    fn(leaf);
    c.next_leaf();
  }
}

}  // namespace tavoro::db
