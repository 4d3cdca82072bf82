// A persistent sorted map from byte-string keys to values of type V.
//
// The map is a B+tree with path copying: an update copies the nodes on the path from the root to
// the leaf it changes (O(log n) allocations) and shares every other node with the version it came
// from, so old versions stay valid and unchanged for as long as somebody holds them. Keys are
// compared as unsigned byte strings (a proper prefix first). Leaves keep their keys in one
// contiguous block, which makes range scans a walk over adjacent memory.
//
// Nodes are immutable once a map handle has been published; they are reference counted with an
// atomic count, so versions and cursors may be shared between threads freely. A handle itself is
// a value: mutating one handle (insert, erase) never affects copies of it, but one handle must not
// be mutated and read concurrently, exactly like any other value.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace tavoro::db {

namespace map_detail {
// Node bounds. Every node is allocated at its exact size, since an update copies the nodes it
// touches anyway; the bounds only shape the tree. Five levels of 32 hold 33 million entries, and
// an update copies five nodes of at most 32 slots: measured, this beats 64-wide nodes on updates
// by a quarter and costs range scans next to nothing, as leaves stay contiguous.
inline constexpr std::uint32_t kMaxSlots = 32;
// Below this many entries a non-root node is merged with a neighbour, which keeps the depth
// logarithmic under any mix of inserts and erases.
inline constexpr std::uint32_t kMinSlots = kMaxSlots / 4;
// With at least kMinSlots (8) children per inner node below the root, 24 levels would need more
// than 2^64 entries.
inline constexpr std::uint32_t kMaxDepth = 24;
// Scratch capacity for the entries of two adjacent nodes plus one.
inline constexpr std::uint32_t kScratch = 2 * kMaxSlots + 2;

constexpr std::size_t align_up(std::size_t n, std::size_t a) {
  return (n + a - 1) / a * a;
}
}  // namespace map_detail

template <class V>
class PersistentMap {
  static_assert(alignof(V) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  struct Node;

 public:
  class Cursor;

  PersistentMap() noexcept = default;
  PersistentMap(const PersistentMap& other) noexcept
      : root_(retain(other.root_)), size_(other.size_) {}
  PersistentMap(PersistentMap&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PersistentMap& operator=(PersistentMap other) noexcept {
    std::swap(root_, other.root_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~PersistentMap() { release(root_); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // True when both handles hold the very same version (not merely equal contents).
  [[nodiscard]] bool same_version(const PersistentMap& other) const noexcept {
    return root_ == other.root_;
  }

  // The value stored under key, or null. The pointer lives as long as this version does.
  [[nodiscard]] const V* find(std::string_view key) const;

  // Stores value under key, replacing an earlier value of that key. Returns true when the key
  // was new. Copies of this handle keep the contents they had.
  bool insert(std::string_view key, V value);

  // Removes key. Returns true when it was present.
  bool erase(std::string_view key);

  // Cursor at the first entry whose key is at or above key (invalid when there is none).
  [[nodiscard]] Cursor lower_bound(std::string_view key) const { return Cursor(root_, key); }
  // Cursor at the first entry.
  [[nodiscard]] Cursor begin() const { return Cursor(root_, std::string_view()); }

  // Calls fn(key, value) for every entry whose key begins with prefix, in key order.
  template <class Fn>
  void for_each_prefix(std::string_view prefix, Fn&& fn) const {
    for (Cursor c = lower_bound(prefix); c.valid() && c.key().starts_with(prefix); c.next()) {
      fn(c.key(), c.value());
    }
  }

  // Builds a map from n entries in O(n): entry i has key key_of(i) and value value_of(i).
  // REQUIRES: the keys are strictly ascending.
  template <class KeyFn, class ValueFn>
  [[nodiscard]] static PersistentMap from_sorted(std::size_t n, KeyFn&& key_of, ValueFn&& value_of);

 private:
  // The result of rebuilding one node: one node, or two with the separator between them (the
  // separator views memory of a node that the caller keeps alive). Nodes carry one reference
  // owned by the result.
  struct Built {
    Node* left = nullptr;
    Node* right = nullptr;
    std::string_view sep;
  };
  // Entries gathered for a rebuild. Keys view memory of live nodes; for inner nodes keys[i]
  // separates kids[i] from kids[i + 1].
  // Left uninitialised on purpose: one is made per level of every update, and only the first
  // n entries are ever read.
  struct Scratch {
    struct Key {
      const char* data;
      std::size_t size;
      operator std::string_view() const { return {data, size}; }
      Key& operator=(std::string_view k) {
        data = k.data();
        size = k.size();
        return *this;
      }
    };
    std::array<Key, map_detail::kScratch> keys;
    std::array<const V*, map_detail::kScratch> vals;
    std::array<Node*, map_detail::kScratch> kids;
    std::uint32_t n = 0;  // values or children
  };

  static Node* retain(Node* n) noexcept {
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  static void release(Node* n) noexcept {
    if (n != nullptr && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Node::destroy(n);
  }

  // With adopt, the new node takes over the references of the gathered children and moves the
  // gathered values (their old holders are about to be freed); otherwise it shares them.
  static Node* make_node(bool leaf, const Scratch& s, std::uint32_t from, std::uint32_t count,
                         bool adopt = false);
  static Built build(bool leaf, const Scratch& s, bool adopt = false);
  static void gather(const Node* n, Scratch& s);
  static void gather_leaf_with(const Node* n, std::uint32_t at, bool replace, std::string_view key,
                               const V* value, Scratch& s);
  // Nodes taken apart by an update. They are freed only when the update is done, because the
  // separators moving up to their parents may still view their keys.
  struct Taken {
    std::array<Node*, map_detail::kMaxDepth + 1> nodes;
    std::uint32_t n = 0;
    void add(Node* node) { nodes[n++] = node; }
    ~Taken() {
      for (std::uint32_t i = 0; i < n; ++i)
        Node::free_taken(nodes[i]);
    }
  };
  static Built insert_into(Node* n, bool mine, std::string_view key, V& value, bool& added,
                           Taken& taken);
  static Node* erase_from(const Node* n, std::string_view key);
  static Node* rebalance(const Node* n, std::uint32_t c, Node* child);
  static void release_built(const Built& b) {
    release(b.left);
    release(b.right);
  }

  Node* root_ = nullptr;
  std::size_t size_ = 0;
};

// One node: a header, key offsets, slots (values of a leaf, children of an inner node), then the
// key bytes, all in one allocation.
template <class V>
struct PersistentMap<V>::Node {
  std::atomic<std::uint32_t> refs{1};
  std::uint32_t slots = 0;  // values (leaf) or children (inner)
  std::uint32_t key_bytes = 0;
  std::uint32_t slots_at = 0;
  std::uint32_t keys_at = 0;
  bool leaf = true;

  [[nodiscard]] std::uint32_t key_count() const { return leaf ? slots : slots - 1; }
  [[nodiscard]] const std::uint32_t* offsets() const {
    return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const char*>(this) +
                                                  sizeof(Node));
  }
  [[nodiscard]] std::uint32_t* offsets() {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(this) + sizeof(Node));
  }
  [[nodiscard]] std::string_view key(std::uint32_t i) const {
    const std::uint32_t* o = offsets();
    return {reinterpret_cast<const char*>(this) + keys_at + o[i], o[i + 1] - o[i]};
  }
  [[nodiscard]] V* vals() const {
    return std::launder(
        reinterpret_cast<V*>(const_cast<char*>(reinterpret_cast<const char*>(this) + slots_at)));
  }
  [[nodiscard]] Node** kids() const {
    return reinterpret_cast<Node**>(
        const_cast<char*>(reinterpret_cast<const char*>(this) + slots_at));
  }
  // Index of the first key at or above k.
  [[nodiscard]] std::uint32_t lower(std::string_view k) const {
    std::uint32_t lo = 0, hi = key_count();
    while (lo < hi) {
      std::uint32_t mid = (lo + hi) / 2;
      if (key(mid) < k)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
  // Child of an inner node whose range holds k: the number of separators at or below k.
  [[nodiscard]] std::uint32_t child_for(std::string_view k) const {
    std::uint32_t lo = 0, hi = key_count();
    while (lo < hi) {
      std::uint32_t mid = (lo + hi) / 2;
      if (key(mid) <= k)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  // A node with room for `slots` slots and `key_bytes` bytes of keys; offsets, slots and keys
  // are the caller's to fill. Key offsets are 32-bit: a node whose keys together exceed 4 GiB
  // cannot be represented and fails like an allocation.
  static Node* allocate(bool leaf, std::uint32_t slots, std::size_t key_bytes) {
    using map_detail::align_up;
    if (key_bytes > UINT32_MAX) throw std::length_error("persistent map node keys exceed 4 GiB");
    std::uint32_t keys = leaf ? slots : slots - 1;
    std::size_t slot_size = leaf ? sizeof(V) : sizeof(Node*);
    std::size_t slot_align = leaf ? alignof(V) : alignof(Node*);
    std::size_t slots_at = align_up(sizeof(Node) + sizeof(std::uint32_t) * (keys + 1), slot_align);
    std::size_t keys_at = slots_at + slot_size * slots;
    void* mem = ::operator new(keys_at + key_bytes);
    Node* n = new (mem) Node;
    n->slots = slots;
    n->key_bytes = static_cast<std::uint32_t>(key_bytes);
    n->slots_at = static_cast<std::uint32_t>(slots_at);
    n->keys_at = static_cast<std::uint32_t>(keys_at);
    n->leaf = leaf;
    return n;
  }
  // Frees a node whose children were taken over by another node (and whose values were moved
  // out), without releasing them again.
  static void free_taken(Node* n) noexcept {
    if (n->leaf) std::destroy_n(n->vals(), n->slots);
    n->~Node();
    ::operator delete(n);
  }
  static void destroy(Node* n) noexcept {
    if (n->leaf) {
      std::destroy_n(n->vals(), n->slots);
    } else {
      // Depth of this recursion is the height of the tree, which is logarithmic.
      for (std::uint32_t i = 0; i < n->slots; ++i)
        release(n->kids()[i]);
    }
    n->~Node();
    ::operator delete(n);
  }
};

// A position in one version of a map. The cursor holds that version's root, so it stays valid
// and keeps yielding that version's entries while newer versions are made.
template <class V>
class PersistentMap<V>::Cursor {
 public:
  Cursor() = default;
  Cursor(const Cursor& o) : root_(retain(o.root_)), path_(o.path_), depth_(o.depth_) {}
  Cursor& operator=(Cursor o) noexcept {
    std::swap(root_, o.root_);
    std::swap(path_, o.path_);
    std::swap(depth_, o.depth_);
    return *this;
  }
  ~Cursor() { release(root_); }

  [[nodiscard]] bool valid() const noexcept { return depth_ != 0; }
  // REQUIRES: valid().
  [[nodiscard]] std::string_view key() const { return leaf().node->key(leaf().index); }
  [[nodiscard]] const V& value() const { return leaf().node->vals()[leaf().index]; }
  // Moves to the next entry; the cursor becomes invalid after the last one.
  void next() {
    if (++path_[depth_ - 1].index < path_[depth_ - 1].node->slots) return;
    while (--depth_ > 0) {
      Frame& f = path_[depth_ - 1];
      if (++f.index < f.node->slots) {
        descend_leftmost(f.node->kids()[f.index]);
        return;
      }
    }
  }

 private:
  friend class PersistentMap;
  struct Frame {
    const Node* node;
    std::uint32_t index;
  };

  Cursor(Node* root, std::string_view key) : root_(retain(root)) {
    if (root_ == nullptr) return;
    const Node* n = root_;
    while (!n->leaf) {
      std::uint32_t c = n->child_for(key);
      path_[depth_++] = {n, c};
      n = n->kids()[c];
    }
    std::uint32_t i = n->lower(key);
    path_[depth_++] = {n, i};
    // Past the end of this leaf: the answer is the first entry of the next one.
    if (i == n->slots) {
      --path_[depth_ - 1].index;
      next();
    }
  }
  void descend_leftmost(const Node* n) {
    while (!n->leaf) {
      path_[depth_++] = {n, 0};
      n = n->kids()[0];
    }
    path_[depth_++] = {n, 0};
  }
  [[nodiscard]] const Frame& leaf() const { return path_[depth_ - 1]; }

  Node* root_ = nullptr;
  std::array<Frame, map_detail::kMaxDepth> path_{};
  std::uint32_t depth_ = 0;
};

template <class V>
const V* PersistentMap<V>::find(std::string_view key) const {
  const Node* n = root_;
  if (n == nullptr) return nullptr;
  while (!n->leaf)
    n = n->kids()[n->child_for(key)];
  std::uint32_t i = n->lower(key);
  return i < n->slots && n->key(i) == key ? &n->vals()[i] : nullptr;
}

}  // namespace tavoro::db

#include "tavoro/db/persistent_map_inl.hpp"  // IWYU pragma: export
