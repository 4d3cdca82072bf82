/*
 * Keeps index entries in sorted trees whose nodes are reference counted and shared between copies
 * of a tree. A change walks down from the root and makes each node on its path exclusive to this
 * tree first, so copies and cursors that hold the old nodes keep seeing the old contents. Bulk
 * builds instead fill leaves lying in one slab and stack the inner levels on them from the bottom
 * up. A cursor holds a reference to its root, which keeps alive the nodes its path points to.
 */
#include "tavoro/db/entry_tree.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "entry_sort.hpp"
#include "side_by_side.hpp"

namespace tavoro::db {

// A build's leaves lie side by side in one allocation (one call to the allocator instead of one
// per leaf) that asks for huge pages when large: setting up fresh memory in 4 KiB pages was most
// of a full build's time, and lookups and scans through such leaves measured as fast as through
// leaves of small pages.
struct tree_detail::LeafSlab {
  // Leaves of the slab that trees still refer to; finish sets it, and the release that brings it
  // to zero frees the slab.
  std::atomic<std::size_t> live{0};
  Leaf* leaves = nullptr;
  std::size_t count = 0;

  // leaves is still null if allocating the leaf memory threw. count is the number allocated, which
  // deallocate needs, not the number used.
  ~LeafSlab() {
    if (leaves != nullptr) BuildAllocator<Leaf>().deallocate(leaves, count);
  }
};

using tree_detail::Inner;
using tree_detail::kInnerSlots;
using tree_detail::kLeafSlots;
using tree_detail::Leaf;
using tree_detail::Node;

namespace {

// Leaves a thread sets up or fills at least when a build's leaves are shared out: 2 MiB, a huge
// page, whose first touch costs far more than starting a thread.
constexpr std::size_t kLeavesPerRange = (std::size_t{2} << 20) / sizeof(Leaf);

Inner* as_inner(Node* n) {
  return static_cast<Inner*>(n);
}
Leaf* as_leaf(Node* n) {
  return static_cast<Leaf*>(n);
}

// Follows the first kids down to the leftmost entry under n, so no node on the way may be empty.
const IndexEntry& first_entry(const Node* n) {
  while (!n->leaf)
    n = static_cast<const Inner*>(n)->kids[0];
  return static_cast<const Leaf*>(n)->entries[0];
}

}  // namespace

EntryTree::EntryTree(const EntryTree& other) noexcept
    : root_(retain(other.root_)),
      size_(other.size_),
      keep_(other.keep_),
      kind_(other.kind_),
      full_(other.full_) {}

EntryTree::EntryTree(EntryTree&& other) noexcept
    : root_(std::exchange(other.root_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      keep_(std::move(other.keep_)),
      kind_(other.kind_),
      full_(other.full_) {}

// The parameter already holds the new contents, so a swap suffices: its destructor releases the
// old root, and self-assignment works.
EntryTree& EntryTree::operator=(EntryTree other) noexcept {
  std::swap(root_, other.root_);
  std::swap(size_, other.size_);
  std::swap(keep_, other.keep_);
  std::swap(kind_, other.kind_);
  std::swap(full_, other.full_);
  return *this;
}

EntryTree::~EntryTree() {
  release(root_);
}

// Gives up one reference. The last holder frees the node and gives up its references to the kids,
// so a subtree shared with another tree survives.
void EntryTree::release(Node* n) noexcept {
  if (n == nullptr || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (n->leaf) {
    Leaf* leaf = as_leaf(n);
    // A leaf without a slab was allocated alone; one inside a slab cannot be deleted singly and
    // only lowers the slab's count.
    if (leaf->slab == nullptr) {
      delete leaf;
    } else if (leaf->slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Leaves are trivially destructible: the slab's memory goes as a whole.
      delete leaf->slab;
    }
    return;
  }
  // The recursion is as deep as the tree, which is logarithmic in its size.
  Inner* inner = as_inner(n);
  for (std::uint32_t i = 0; i < inner->count; ++i)
    release(inner->kids[i]);
  delete inner;
}

// Returns a node that may be changed in place: n itself when the caller holds its only reference,
// else a copy. The caller's reference to n is used up by the copy, so it must store the result
// over its old pointer.
Node* EntryTree::own(Node* n, bool mine) {
  if (mine && n->refs.load(std::memory_order_acquire) == 1) return n;
  Node* copy = nullptr;
  if (n->leaf) {
    copy = new Leaf(*as_leaf(n));
  } else {
    Inner* inner = new Inner(*as_inner(n));
    // The old node and the copy now share these kids, and the raised counts make the next level
    // down copy them in turn before changing them.
    for (std::uint32_t i = 0; i < inner->count; ++i)
      retain(inner->kids[i]);
    copy = inner;
  }
  copy->refs.store(1, std::memory_order_relaxed);
  // The caller replaces its pointer to n with the copy.
  release(n);
  return copy;
}

// Allocates leaves for up to size entries; a size one above kLeafSlots gives two leaves. The
// unique_ptr frees the slab if setting up throws.
EntryTree::Filler::Filler(core::IndexKind kind, bool full, std::size_t size)
    : size_(size), kind_(kind), full_(full) {
  if (size == 0) return;
  std::size_t leaves = (size + kLeafSlots - 1) / kLeafSlots;
  auto slab = std::make_unique<tree_detail::LeafSlab>();
  slab->leaves = BuildAllocator<Leaf>().allocate(leaves);
  slab->count = leaves;
  static_assert(std::is_trivially_destructible_v<Leaf>);
  // Setting up the leaves is the first touch of their memory: its page faults, dear for fresh
  // memory, are taken in ranges side by side.
  tree_detail::LeafSlab* owner = slab.get();
  run_ranges(split_bounds(
                 leaves, [](std::size_t) { return true; }, kLeavesPerRange),
             [&](std::size_t, std::size_t from, std::size_t to) {
               for (std::size_t i = from; i < to; ++i)
                 (new (owner->leaves + i) Leaf)->slab = owner;
             });
  leaves_ = slab->leaves;
  slab_ = slab.release();
}

// Frees a slab that no tree took over; after a finish with entries slab_ is null.
EntryTree::Filler::~Filler() {
  delete slab_;
}

// Turns the first `used` entries, already written to the leaves in order and without gaps, into a
// tree. `used` must not exceed the size the filler was made for.
EntryTree EntryTree::Filler::finish(std::size_t used) && {
  EntryTree tree(kind_, full_);
  tree.size_ = used;
  // The slab stays with the filler, whose destructor frees it.
  if (used == 0) return tree;
  std::size_t leaves = (used + kLeafSlots - 1) / kLeafSlots;
  std::vector<Node*> level;
  level.reserve(leaves);
  for (std::size_t i = 0; i < leaves; ++i) {
    leaves_[i].count =
        static_cast<std::uint32_t>(std::min<std::size_t>(kLeafSlots, used - i * kLeafSlots));
    level.push_back(leaves_ + i);
  }
  // The leaves own the slab from here on; those past `used` stay unused until it goes.
  std::exchange(slab_, nullptr)->live.store(leaves, std::memory_order_relaxed);
  // Each round groups up to kInnerSlots nodes under a new parent until one node is left. With
  // kInnerSlots + 1 leaves, the first round makes parents of kInnerSlots kids and of one kid, the
  // second a root over both.
  while (level.size() > 1) {
    std::vector<Node*> up;
    up.reserve(level.size() / kInnerSlots + 1);
    for (std::size_t at = 0; at < level.size(); at += kInnerSlots) {
      auto* inner = new Inner;
      inner->leaf = false;
      inner->count =
          static_cast<std::uint32_t>(std::min<std::size_t>(kInnerSlots, level.size() - at));
      for (std::uint32_t i = 0; i < inner->count; ++i) {
        inner->kids[i] = level[at + i];
        inner->seps[i] = first_entry(level[at + i]);
      }
      up.push_back(inner);
    }
    level = std::move(up);
  }
  tree.root_ = level.front();
  return tree;
}

// The entries must already be in the order of `kind` and free of duplicates, as nothing here
// compares them. Ranges of leaves are filled side by side without locks because each leaf takes
// its own slice of the input.
EntryTree EntryTree::from_sorted(core::IndexKind kind, bool full,
                                 std::span<const IndexEntry> entries) {
  Filler filler(kind, full, entries.size());
  std::size_t leaves = (entries.size() + kLeafSlots - 1) / kLeafSlots;
  run_ranges(split_bounds(
                 leaves, [](std::size_t) { return true; }, kLeavesPerRange),
             [&](std::size_t, std::size_t from, std::size_t to) {
               for (std::size_t l = from; l < to; ++l) {
                 std::size_t at = l * kLeafSlots;
                 std::size_t n = std::min<std::size_t>(kLeafSlots, entries.size() - at);
                 std::copy_n(entries.begin() + static_cast<std::ptrdiff_t>(at), n,
                             filler.leaves_[l].entries.begin());
               }
             });
  return std::move(filler).finish(entries.size());
}

// Inserts below n, which must already be exclusive to this tree. When n overflows, its upper half
// moves to a new right sibling, returned with its separator for the caller to link in; otherwise
// the result is empty.
EntryTree::Split EntryTree::insert_into(Node* n, const IndexEntry& entry, bool& added) {
  auto at_or_below = [&](const IndexEntry& x) { return !less(entry, x); };
  if (n->leaf) {
    Leaf& leaf = *as_leaf(n);
    auto below = [&](const IndexEntry& x) { return less(x, entry); };
    std::uint32_t i = leaf_lower(leaf, 0, below);
    // An entry that compares equal is overwritten and `added` stays false, so the size does not
    // grow.
    if (i < leaf.count && !less(entry, leaf.entries[i])) {
      leaf.entries[i] = entry;
      return {};
    }
    added = true;
    Split split;
    Leaf* into = &leaf;
    if (leaf.count == kLeafSlots) {
      auto* right = new Leaf;
      std::uint32_t half = kLeafSlots / 2;
      right->count = kLeafSlots - half;
      std::copy_n(leaf.entries.begin() + half, right->count, right->entries.begin());
      leaf.count = half;
      // An insertion point of exactly half stays on the left, as its new last entry; half + 1
      // becomes slot 1 on the right. The new entry is thus never the first on the right.
      if (i > half) {
        into = right;
        i -= half;
      }
      split.right = right;
    }
    std::copy_backward(into->entries.begin() + i, into->entries.begin() + into->count,
                       into->entries.begin() + into->count + 1);
    into->entries[i] = entry;
    ++into->count;
    if (split.right != nullptr) split.sep = as_leaf(split.right)->entries[0];
    return split;
  }
  Inner& inner = *as_inner(n);
  std::uint32_t c = route(inner, at_or_below);
  Node* kid = own(inner.kids[c], true);
  // Stored before going deeper, since own may have released the old kid and the slot would dangle
  // if a later allocation threw.
  inner.kids[c] = kid;
  Split below = insert_into(kid, entry, added);
  if (below.right == nullptr) return {};
  Split split;
  Inner* into = &inner;
  // The new sibling holds the upper half of kid c, so it belongs directly after it.
  std::uint32_t at = c + 1;
  if (inner.count == kInnerSlots) {
    auto* right = new Inner;
    right->leaf = false;
    std::uint32_t half = kInnerSlots / 2;
    right->count = kInnerSlots - half;
    std::copy_n(inner.kids.begin() + half, right->count, right->kids.begin());
    std::copy_n(inner.seps.begin() + half, right->count, right->seps.begin());
    inner.count = half;
    if (at > half) {
      into = right;
      at -= half;
    }
    split.right = right;
  }
  std::copy_backward(into->kids.begin() + at, into->kids.begin() + into->count,
                     into->kids.begin() + into->count + 1);
  std::copy_backward(into->seps.begin() + at, into->seps.begin() + into->count,
                     into->seps.begin() + into->count + 1);
  into->kids[at] = below.right;
  into->seps[at] = below.sep;
  ++into->count;
  if (split.right != nullptr) split.sep = as_inner(split.right)->seps[0];
  return split;
}

// Returns whether the entry is new; an equal one is replaced.
bool EntryTree::insert(const IndexEntry& entry) {
  if (root_ == nullptr) root_ = new Leaf;
  root_ = own(root_, true);
  bool added = false;
  Split split = insert_into(root_, entry, added);
  // The old root was split, so a new root over both halves makes the tree one level deeper.
  if (split.right != nullptr) {
    auto* root = new Inner;
    root->leaf = false;
    root->count = 2;
    root->kids[0] = root_;
    root->kids[1] = split.right;
    root->seps[0] = first_entry(root_);
    root->seps[1] = split.sep;
    root_ = root;
  }
  if (added) ++size_;
  return added;
}

// Removes the entry below n, which must be exclusive to this tree. Underfull nodes are not merged;
// a node left empty is dropped by its parent, or by erase when it is the root.
bool EntryTree::erase_from(Node* n, const IndexEntry& entry) {
  if (n->leaf) {
    Leaf& leaf = *as_leaf(n);
    auto below = [&](const IndexEntry& x) { return less(x, entry); };
    std::uint32_t i = leaf_lower(leaf, 0, below);
    if (i == leaf.count || less(entry, leaf.entries[i])) return false;
    std::copy(leaf.entries.begin() + i + 1, leaf.entries.begin() + leaf.count,
              leaf.entries.begin() + i);
    --leaf.count;
    return true;
  }
  Inner& inner = *as_inner(n);
  auto at_or_below = [&](const IndexEntry& x) { return !less(entry, x); };
  std::uint32_t c = route(inner, at_or_below);
  Node* kid = own(inner.kids[c], true);
  inner.kids[c] = kid;
  bool found = erase_from(kid, entry);
  if (kid->count == 0) {
    // Empty nodes are dropped at once, so cursors never meet one; separators stay valid bounds.
    release(kid);
    std::copy(inner.kids.begin() + c + 1, inner.kids.begin() + inner.count, inner.kids.begin() + c);
    std::copy(inner.seps.begin() + c + 1, inner.seps.begin() + inner.count, inner.seps.begin() + c);
    --inner.count;
  }
  return found;
}

bool EntryTree::erase(const IndexEntry& entry) {
  // Look first: a retraction of an absent entry must not copy the path.
  Cursor c = lower_bound([&](const IndexEntry& x) { return less(x, entry); });
  if (!c.valid() || less(entry, c.entry())) return false;
  // The cursor holds a reference to the root; kept, it would make own copy the whole path even in
  // an unshared tree.
  c = Cursor();
  root_ = own(root_, true);
  (void)erase_from(root_, entry);
  --size_;
  // Drops an empty root and inner roots with a single kid, level by level. The kid is retained
  // before the old root is released, which would otherwise free it.
  while (root_ != nullptr && (root_->count == 0 || (!root_->leaf && root_->count == 1))) {
    Node* old = root_;
    root_ = root_->count == 0 ? nullptr : retain(as_inner(old)->kids[0]);
    release(old);
  }
  return true;
}

EntryTree::Cursor EntryTree::begin() const {
  return lower_bound([](const IndexEntry&) { return false; });
}

// The path's plain pointers can be copied as they are because the new reference to the root keeps
// their nodes alive.
EntryTree::Cursor::Cursor(const Cursor& o)
    : root_(retain(o.root_)),
      keep_(o.keep_),
      path_(o.path_),
      depth_(o.depth_),
      kind_(o.kind_),
      full_(o.full_),
      detached_(o.detached_) {}

EntryTree::Cursor::Cursor(Cursor&& o) noexcept
    : root_(std::exchange(o.root_, nullptr)),
      keep_(std::move(o.keep_)),
      path_(o.path_),
      depth_(std::exchange(o.depth_, 0)),
      kind_(o.kind_),
      full_(o.full_),
      detached_(o.detached_) {}

EntryTree::Cursor& EntryTree::Cursor::operator=(Cursor o) noexcept {
  std::swap(root_, o.root_);
  std::swap(keep_, o.keep_);
  std::swap(path_, o.path_);
  std::swap(depth_, o.depth_);
  std::swap(kind_, o.kind_);
  std::swap(full_, o.full_);
  std::swap(detached_, o.detached_);
  return *this;
}

// Makes a cursor without a search. Its path is the leaf alone, with no ancestors to climb, which
// detached_ records for next_leaf. The leaf must belong to this tree.
EntryTree::Cursor EntryTree::at_entry(const tree_detail::Leaf* leaf, std::uint32_t index) const {
  Cursor c;
  c.root_ = retain(root_);
  c.keep_ = keep_;
  c.kind_ = kind_;
  c.full_ = full_;
  c.detached_ = true;
  c.path_[0] = {leaf, index};
  c.depth_ = 1;
  return c;
}

EntryTree::Cursor EntryTree::at(const tree_detail::Leaf* leaf, std::uint32_t index) const {
  Cursor c = at_entry(leaf, index);
  if (index >= leaf->count) c.next_leaf();
  return c;
}

// Searches from the root for the first entry after the leaf's last one, which gives the cursor a
// full path. The leaf must not be empty.
void EntryTree::Cursor::reattach() {
  detached_ = false;
  const auto& leaf = *static_cast<const Leaf*>(path_[0].node);
  IndexEntry last = leaf.entries[leaf.count - 1];
  auto at_or_below = [&](const IndexEntry& x) { return entry_cmp(kind_, x, last, full_) <= 0; };
  descend(at_or_below);
}

void EntryTree::Cursor::next_leaf() {
  if (detached_) {
    reattach();
    return;
  }
  // Climbs to the nearest ancestor with a further kid. At depth 3 with the middle node used up,
  // depth falls to 1, the root's index moves on and the descent restores depth 3. Depth 0 means
  // the end.
  while (--depth_ > 0) {
    Frame& f = path_[depth_ - 1];
    if (++f.index < f.node->count) {
      descend_leftmost(static_cast<const Inner*>(f.node)->kids[f.index]);
      return;
    }
  }
}

void EntryTree::Cursor::descend_leftmost(const Node* n) {
  while (!n->leaf) {
    path_[depth_++] = {n, 0};
    n = static_cast<const Inner*>(n)->kids[0];
  }
  path_[depth_++] = {n, 0};
}

}  // namespace tavoro::db
