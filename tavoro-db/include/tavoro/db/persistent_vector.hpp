// A persistent vector: append, index and iterate, with structural sharing.
//
// Elements live in a trie of 32-wide nodes plus a tail of up to 32 elements. Appending copies at
// most the tail and one path of the trie; every other node is shared with the version it came
// from, so earlier versions keep their contents. A node that only this handle references is
// extended in place instead of copied: nobody else can observe it, which makes a run of appends
// as cheap as appending to a plain array.
//
// Nodes are immutable once another handle shares them and are reference counted atomically, so
// versions may be shared between threads. One handle must not be appended to while it is read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace tavoro::db {

template <class T>
class PersistentVector {
  static constexpr unsigned kBits = 5;
  static constexpr std::size_t kWidth = std::size_t{1} << kBits;
  static constexpr std::size_t kMask = kWidth - 1;
  struct Node;

 public:
  class Iterator;

  PersistentVector() noexcept = default;
  PersistentVector(const PersistentVector& o) noexcept
      : root_(retain(o.root_)), tail_(retain(o.tail_)), size_(o.size_), shift_(o.shift_) {}
  PersistentVector(PersistentVector&& o) noexcept { swap(o); }
  PersistentVector& operator=(PersistentVector o) noexcept {
    swap(o);
    return *this;
  }
  ~PersistentVector() {
    release(root_);
    release(tail_);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // REQUIRES: i < size().
  [[nodiscard]] const T& operator[](std::size_t i) const { return leaf_for(i)->vals()[i & kMask]; }

  // Appends value. Copies of this handle keep the contents they had.
  void push_back(T value);

  [[nodiscard]] Iterator begin() const { return Iterator(*this, 0); }
  [[nodiscard]] Iterator end() const { return Iterator(*this, size_); }

 private:
  static Node* retain(Node* n) noexcept {
    if (n != nullptr) n->refs.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  static void release(Node* n) noexcept {
    if (n != nullptr && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Node::destroy(n);
  }
  // True when no other handle can see n, so it may be changed in place.
  static bool unique(const Node* n) noexcept {
    return n->refs.load(std::memory_order_acquire) == 1;
  }
  void swap(PersistentVector& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(tail_, o.tail_);
    std::swap(size_, o.size_);
    std::swap(shift_, o.shift_);
  }
  [[nodiscard]] std::size_t tail_offset() const noexcept {
    return size_ < kWidth ? 0 : ((size_ - 1) >> kBits) << kBits;
  }
  [[nodiscard]] const Node* leaf_for(std::size_t i) const {
    if (i >= tail_offset()) return tail_;
    const Node* n = root_;
    for (unsigned level = shift_; level > 0; level -= kBits)
      n = n->kids()[(i >> level) & kMask];
    return n;
  }
  Node* push_tail(unsigned level, Node* parent, Node* tail);
  static Node* new_path(unsigned level, Node* node);
  static Node* own(Node* n);

  Node* root_ = nullptr;  // null stands for an empty inner node
  Node* tail_ = nullptr;
  std::size_t size_ = 0;
  unsigned shift_ = kBits;
};

template <class T>
struct PersistentVector<T>::Node {
  std::atomic<std::uint32_t> refs{1};
  std::uint32_t count = 0;
  bool leaf = true;
  alignas(T) alignas(
      Node*) unsigned char storage[kWidth *
                                   (sizeof(T) > sizeof(Node*) ? sizeof(T) : sizeof(Node*))];

  [[nodiscard]] T* vals() const {
    return std::launder(reinterpret_cast<T*>(const_cast<unsigned char*>(storage)));
  }
  [[nodiscard]] Node** kids() const {
    return reinterpret_cast<Node**>(const_cast<unsigned char*>(storage));
  }
  static Node* make(bool leaf) {
    Node* n = new Node;
    n->leaf = leaf;
    return n;
  }
  // A copy that retains what n holds.
  static Node* copy(const Node* n) {
    Node* c = make(n->leaf);
    for (std::uint32_t i = 0; i < n->count; ++i) {
      if (n->leaf) {
        new (c->vals() + i) T(n->vals()[i]);
      } else {
        c->kids()[i] = retain(n->kids()[i]);
      }
      c->count = i + 1;
    }
    return c;
  }
  static void destroy(Node* n) noexcept {
    if (n->leaf) {
      std::destroy_n(n->vals(), n->count);
    } else {
      // Depth of this recursion is the trie height, at most 13 levels.
      for (std::uint32_t i = 0; i < n->count; ++i)
        release(n->kids()[i]);
    }
    delete n;
  }
};

// Iterates one version; the iterator holds that version.
template <class T>
class PersistentVector<T>::Iterator {
 public:
  using value_type = T;
  using difference_type = std::ptrdiff_t;

  Iterator() = default;
  const T& operator*() const { return leaf_->vals()[index_ & kMask]; }
  const T* operator->() const { return &**this; }
  Iterator& operator++() {
    if ((++index_ & kMask) == 0 && index_ < vec_.size_) leaf_ = vec_.leaf_for(index_);
    return *this;
  }
  bool operator==(const Iterator& o) const { return index_ == o.index_; }

 private:
  friend class PersistentVector;
  Iterator(const PersistentVector& v, std::size_t i) : vec_(v), index_(i) {
    if (i < v.size_) leaf_ = v.leaf_for(i);
  }
  PersistentVector vec_;
  std::size_t index_ = 0;
  const Node* leaf_ = nullptr;
};

template <class T>
typename PersistentVector<T>::Node* PersistentVector<T>::own(Node* n) {
  if (unique(n)) return n;
  Node* c = Node::copy(n);
  release(n);
  return c;
}

template <class T>
void PersistentVector<T>::push_back(T value) {
  if (tail_ == nullptr) tail_ = Node::make(true);
  if (size_ - tail_offset() < kWidth) {
    tail_ = own(tail_);
    new (tail_->vals() + tail_->count) T(std::move(value));
    ++tail_->count;
    ++size_;
    return;
  }
  // The tail is full: it moves into the trie, growing the trie by one level when the root is.
  Node* full = std::exchange(tail_, Node::make(true));
  if ((size_ >> kBits) > (std::size_t{1} << shift_)) {
    Node* top = Node::make(false);
    top->kids()[0] = root_;
    top->kids()[1] = new_path(shift_, full);
    top->count = 2;
    root_ = top;
    shift_ += kBits;
  } else {
    root_ = push_tail(shift_, root_ == nullptr ? Node::make(false) : root_, full);
  }
  new (tail_->vals()) T(std::move(value));
  tail_->count = 1;
  ++size_;
}

// parent with the full leaf tail added at the end of level `level`; takes over the caller's
// reference to parent and to tail.
template <class T>
typename PersistentVector<T>::Node* PersistentVector<T>::push_tail(unsigned level, Node* parent,
                                                                   Node* tail) {
  Node* p = own(parent);
  std::size_t sub = ((size_ - 1) >> level) & kMask;
  Node* insert = tail;
  if (level > kBits) {
    insert = sub < p->count ? push_tail(level - kBits, p->kids()[sub], tail)
                            : new_path(level - kBits, tail);
  }
  if (sub < p->count) {
    // push_tail took over the child's old reference and returned the new one.
    p->kids()[sub] = insert;
  } else {
    p->kids()[p->count++] = insert;
  }
  return p;
}

template <class T>
typename PersistentVector<T>::Node* PersistentVector<T>::new_path(unsigned level, Node* node) {
  while (level > 0) {
    Node* up = Node::make(false);
    up->kids()[0] = node;
    up->count = 1;
    node = up;
    level -= kBits;
  }
  return node;
}

}  // namespace tavoro::db
