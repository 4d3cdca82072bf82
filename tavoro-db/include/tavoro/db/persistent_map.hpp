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
// touches anyway; the bounds only shape the tree. Wide nodes keep the tree shallow (four levels
// hold sixteen million entries) while a copied leaf stays small enough to be cheap.
inline constexpr std::uint32_t kMaxSlots = 64;
// Below this many entries a non-root node is merged with a neighbour, which keeps the depth
// logarithmic under any mix of inserts and erases.
inline constexpr std::uint32_t kMinSlots = kMaxSlots / 4;
// With at least kMinSlots children per inner node below the root, 24 levels cannot be reached.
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

template <class V>
bool PersistentMap<V>::insert(std::string_view key, V value) {
  bool added = false;
  if (root_ == nullptr) {
    Scratch s;
    s.keys[0] = key;
    s.vals[0] = &value;
    s.n = 1;
    root_ = make_node(true, s, 0, 1);
    size_ = 1;
    return true;
  }
  // A root that only this handle holds (no copy, no cursor) belongs to this update alone: the
  // update may take its nodes apart instead of sharing them, which saves two atomic operations
  // per child of every node on the path.
  bool mine = root_->refs.load(std::memory_order_acquire) == 1;
  Taken taken;
  Built b = insert_into(root_, mine, key, value, added, taken);
  if (mine) root_ = nullptr;
  Node* fresh = b.left;
  if (b.right != nullptr) {
    Scratch s;
    s.keys[0] = b.sep;
    s.kids[0] = b.left;
    s.kids[1] = b.right;
    s.n = 2;
    fresh = make_node(false, s, 0, 2, true);
  }
  release(std::exchange(root_, fresh));
  if (added) ++size_;
  return added;
}

template <class V>
bool PersistentMap<V>::erase(std::string_view key) {
  if (root_ == nullptr) return false;
  Node* fresh = erase_from(root_, key);
  if (fresh == nullptr) return false;
  // A root left with one child hands the tree to it; an empty leaf root is an empty map.
  while (!fresh->leaf && fresh->slots == 1) {
    Node* only = retain(fresh->kids()[0]);
    release(fresh);
    fresh = only;
  }
  if (fresh->leaf && fresh->slots == 0) {
    release(fresh);
    fresh = nullptr;
  }
  release(std::exchange(root_, fresh));
  --size_;
  return true;
}

template <class V>
typename PersistentMap<V>::Node* PersistentMap<V>::make_node(bool leaf, const Scratch& s,
                                                             std::uint32_t from,
                                                             std::uint32_t count, bool adopt) {
  std::uint32_t keys = leaf ? count : count - 1;
  std::size_t bytes = 0;
  for (std::uint32_t i = 0; i < keys; ++i)
    bytes += s.keys[from + i].size;
  Node* n = Node::allocate(leaf, count, bytes);
  std::uint32_t* offs = n->offsets();
  char* out = reinterpret_cast<char*>(n) + n->keys_at;
  // Keys gathered from one node lie back to back in its key block: copy each such run at once.
  const char* run = nullptr;
  std::size_t run_size = 0, at = 0;
  for (std::uint32_t i = 0; i < keys; ++i) {
    const typename Scratch::Key& k = s.keys[from + i];
    offs[i] = static_cast<std::uint32_t>(at);
    if (run != nullptr && k.data == run + run_size) {
      run_size += k.size;
    } else {
      if (run_size != 0) std::memcpy(out + at - run_size, run, run_size);
      run = k.data;
      run_size = k.size;
    }
    at += k.size;
  }
  if (run_size != 0) std::memcpy(out + at - run_size, run, run_size);
  offs[keys] = static_cast<std::uint32_t>(at);
  if (leaf && adopt) {
    for (std::uint32_t i = 0; i < count; ++i) {
      new (n->vals() + i) V(std::move(*const_cast<V*>(s.vals[from + i])));
    }
  } else if (leaf) {
    for (std::uint32_t i = 0; i < count; ++i)
      new (n->vals() + i) V(*s.vals[from + i]);
  } else {
    for (std::uint32_t i = 0; i < count; ++i) {
      n->kids()[i] = adopt ? s.kids[from + i] : retain(s.kids[from + i]);
    }
  }
  return n;
}

// One node from the gathered entries, or two halves when they do not fit in one. For inner
// nodes the separator between the halves moves up instead of staying in either half.
template <class V>
typename PersistentMap<V>::Built PersistentMap<V>::build(bool leaf, const Scratch& s, bool adopt) {
  if (s.n <= map_detail::kMaxSlots) return {make_node(leaf, s, 0, s.n, adopt), nullptr, {}};
  std::uint32_t half = s.n / 2;
  Built b;
  b.left = make_node(leaf, s, 0, half, adopt);
  if (leaf) {
    b.right = make_node(leaf, s, half, s.n - half, adopt);
    b.sep = b.right->key(0);
  } else {
    // keys[i] separates kids[i] and kids[i + 1]: the right half starts with keys[half], and
    // keys[half - 1] moves up between the halves.
    b.right = make_node(leaf, s, half, s.n - half, adopt);
    b.sep = s.keys[half - 1];
  }
  return b;
}

// Appends the entries of n to s (an inner node's separators go between its children only; the
// caller supplies the separator that joins two gathered nodes).
template <class V>
void PersistentMap<V>::gather(const Node* n, Scratch& s) {
  for (std::uint32_t i = 0; i < n->slots; ++i) {
    if (n->leaf) {
      s.keys[s.n] = n->key(i);
      s.vals[s.n] = &n->vals()[i];
    } else {
      if (i > 0) s.keys[s.n - 1] = n->key(i - 1);
      s.kids[s.n] = n->kids()[i];
    }
    ++s.n;
  }
}

template <class V>
void PersistentMap<V>::gather_leaf_with(const Node* n, std::uint32_t at, bool replace,
                                        std::string_view key, const V* value, Scratch& s) {
  for (std::uint32_t i = 0; i < n->slots; ++i) {
    if (i == at) {
      s.keys[s.n] = key;
      s.vals[s.n++] = value;
      if (replace) continue;
    }
    s.keys[s.n] = n->key(i);
    s.vals[s.n++] = &n->vals()[i];
  }
  if (at == n->slots) {
    s.keys[s.n] = key;
    s.vals[s.n++] = value;
  }
}

// The node n with key set to value, as one node or two. When mine, nobody else can reach n: its
// parts move into the result and n is freed; otherwise n is left as it was and shared.
template <class V>
typename PersistentMap<V>::Built PersistentMap<V>::insert_into(Node* n, bool mine,
                                                               std::string_view key, V& value,
                                                               bool& added, Taken& taken) {
  Scratch s;
  if (n->leaf) {
    std::uint32_t i = n->lower(key);
    bool replace = i < n->slots && n->key(i) == key;
    added = !replace;
    gather_leaf_with(n, i, replace, key, &value, s);
    Built b = build(true, s, mine);
    if (mine) taken.add(n);
    return b;
  }
  std::uint32_t c = n->child_for(key);
  Node* old = n->kids()[c];
  bool child_mine = mine && old->refs.load(std::memory_order_acquire) == 1;
  Built child = insert_into(old, child_mine, key, value, added, taken);
  // When this node is mine but the child was shared, the child stays with its other holders;
  // this node's reference to it is dropped with this node.
  if (mine && !child_mine) release(old);
  // Copy this node's children and separators, with child c replaced by one or two nodes.
  for (std::uint32_t i = 0; i < n->slots; ++i) {
    if (i > 0) s.keys[s.n - 1] = n->key(i - 1);
    if (i != c) {
      s.kids[s.n++] = n->kids()[i];
      continue;
    }
    s.kids[s.n++] = child.left;
    if (child.right != nullptr) {
      s.keys[s.n - 1] = child.sep;
      s.kids[s.n++] = child.right;
    }
  }
  if (mine) {
    // Every gathered reference moves: this node's own, and the ones the child result carries.
    Built b = build(false, s, true);
    taken.add(n);
    return b;
  }
  Built b = build(false, s);
  release_built(child);
  return b;
}

// The node n without key, or null when key is absent (nothing changed).
template <class V>
typename PersistentMap<V>::Node* PersistentMap<V>::erase_from(const Node* n, std::string_view key) {
  if (n->leaf) {
    std::uint32_t i = n->lower(key);
    if (i == n->slots || n->key(i) != key) return nullptr;
    Scratch s;
    gather(n, s);
    std::copy(s.keys.begin() + i + 1, s.keys.begin() + s.n, s.keys.begin() + i);
    std::copy(s.vals.begin() + i + 1, s.vals.begin() + s.n, s.vals.begin() + i);
    --s.n;
    return make_node(true, s, 0, s.n);
  }
  std::uint32_t c = n->child_for(key);
  Node* child = erase_from(n->kids()[c], key);
  if (child == nullptr) return nullptr;
  Node* fresh = rebalance(n, c, child);
  release(child);
  return fresh;
}

// A copy of inner node n with child c replaced by child; a child that fell below the minimum is
// merged with a neighbour (and split again when the two do not fit in one node).
template <class V>
typename PersistentMap<V>::Node* PersistentMap<V>::rebalance(const Node* n, std::uint32_t c,
                                                             Node* child) {
  Scratch s;
  bool drop = child->leaf && child->slots == 0;
  bool merge = !drop && child->slots < map_detail::kMinSlots && n->slots > 1;
  std::uint32_t lo = merge ? (c > 0 ? c - 1 : c) : c;  // first of the pair merged
  Built pair;
  if (merge) {
    Scratch m;
    const Node* left = lo == c ? child : n->kids()[lo];
    const Node* right = lo == c ? n->kids()[c + 1] : child;
    gather(left, m);
    if (!left->leaf) m.keys[m.n - 1] = n->key(lo);
    gather(right, m);
    pair = build(left->leaf, m);
  }
  for (std::uint32_t i = 0; i < n->slots; ++i) {
    if (merge && i == lo + 1) continue;  // both halves of the pair are emitted at lo
    if (drop && i == c) continue;
    if (s.n > 0) s.keys[s.n - 1] = n->key(i - 1);
    if (merge && i == lo) {
      s.kids[s.n++] = pair.left;
      if (pair.right != nullptr) {
        s.keys[s.n - 1] = pair.sep;
        s.kids[s.n++] = pair.right;
      }
      continue;
    }
    s.kids[s.n++] = i == c ? child : n->kids()[i];
  }
  Node* fresh = make_node(false, s, 0, s.n);
  release_built(pair);
  return fresh;
}

template <class V>
template <class KeyFn, class ValueFn>
PersistentMap<V> PersistentMap<V>::from_sorted(std::size_t n, KeyFn&& key_of, ValueFn&& value_of) {
  PersistentMap map;
  if (n == 0) return map;
  // Leaves, filled evenly: every leaf holds at least half the maximum.
  std::size_t count = (n + map_detail::kMaxSlots - 1) / map_detail::kMaxSlots;
  std::vector<Node*> level;
  std::vector<std::string_view> mins;
  level.reserve(count);
  mins.reserve(count);
  for (std::size_t j = 0, at = 0; j < count; ++j) {
    std::size_t take = n / count + (j < n % count ? 1 : 0);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < take; ++i)
      bytes += key_of(at + i).size();
    Node* leaf = Node::allocate(true, static_cast<std::uint32_t>(take), bytes);
    std::uint32_t* offs = leaf->offsets();
    char* out = reinterpret_cast<char*>(leaf) + leaf->keys_at;
    std::uint32_t off = 0;
    for (std::size_t i = 0; i < take; ++i) {
      std::string_view k = key_of(at + i);
      offs[i] = off;
      if (!k.empty()) std::memcpy(out + off, k.data(), k.size());
      off += static_cast<std::uint32_t>(k.size());
      new (leaf->vals() + i) V(value_of(at + i));
    }
    offs[take] = off;
    level.push_back(leaf);
    mins.push_back(leaf->key(0));
    at += take;
  }
  // Inner levels over the level below, the same way, until one node remains.
  while (level.size() > 1) {
    std::size_t groups = (level.size() + map_detail::kMaxSlots - 1) / map_detail::kMaxSlots;
    std::vector<Node*> up;
    std::vector<std::string_view> up_mins;
    for (std::size_t j = 0, at = 0; j < groups; ++j) {
      std::size_t take = level.size() / groups + (j < level.size() % groups ? 1 : 0);
      Scratch s;
      for (std::size_t i = 0; i < take; ++i) {
        s.kids[i] = level[at + i];
        if (i > 0) s.keys[i - 1] = mins[at + i];
      }
      s.n = static_cast<std::uint32_t>(take);
      up.push_back(make_node(false, s, 0, s.n));
      up_mins.push_back(mins[at]);
      at += take;
    }
    // The new parents hold their own references now.
    for (Node* child : level)
      release(child);
    level = std::move(up);
    mins = std::move(up_mins);
  }
  map.root_ = level[0];
  map.size_ = n;
  return map;
}

}  // namespace tavoro::db
