// The update algorithms of PersistentMap: path-copying insert and erase with node splits and
// merges, and the bulk load. Included by persistent_map.hpp only.
#pragma once

#include "tavoro/db/persistent_map.hpp"

namespace tavoro::db {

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
