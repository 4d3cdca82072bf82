// Sorting index entries (and other records): stable radix passes over 64-bit keys drawn from the
// entries.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavoro/db/index_entry.hpp"

namespace tavoro::db {

// Memory for the large arrays of an index build and the leaves of built trees, which are written
// once in full. Arrays of several megabytes ask the system for huge pages over the whole 2 MiB
// extents they cover, which cuts the page faults of the first touch (the largest cost of a build
// of millions of entries) by a factor of 512. The memory is the allocator's own, to the byte.
template <class T>
struct BuildAllocator {
  using value_type = T;
  static constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

  BuildAllocator() = default;
  template <class U>
  BuildAllocator(const BuildAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    auto from = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) / kHuge * kHuge;
    auto to = (reinterpret_cast<std::uintptr_t>(p) + n * sizeof(T)) / kHuge * kHuge;
    // Advice only: without huge pages the memory works the same.
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  // Growing an array leaves records without constructors of their own unset: every array of a
  // build is written in full before it is read, and setting it first would touch it twice.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if constexpr (!std::is_trivially_copy_constructible_v<U> ||
                  !std::is_trivially_destructible_v<U>)
      ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const BuildAllocator&, const BuildAllocator&) noexcept { return true; }
};

using EntryBuffer = std::vector<IndexEntry, BuildAllocator<IndexEntry>>;

// Sorts `v` stably by key(element), an unsigned 64-bit key, one byte a pass from the lowest; a
// byte that is equal in every key takes no pass. Passes alternate between `v` and `scratch`
// (working memory of at least v.size() elements); returns the one holding the sorted elements,
// `v` or the first v.size() elements of `scratch`.
template <class T, class Key>
std::span<T> radix_sort(std::span<T> v, std::span<T> scratch, Key&& key) {
  if (v.size() < 2) return v;
  std::array<std::array<std::size_t, 256>, 8> counts{};
  for (const T& x : v) {
    std::uint64_t k = key(x);
    for (std::size_t b = 0; b < 8; ++b)
      ++counts[b][(k >> (8 * b)) & 0xff];
  }
  std::span<T> from = v;
  std::span<T> to = scratch.first(v.size());
  for (std::size_t b = 0; b < 8; ++b) {
    std::array<std::size_t, 256>& count = counts[b];
    std::uint64_t first = (key(from.front()) >> (8 * b)) & 0xff;
    if (count[first] == v.size()) continue;  // every key has this byte
    std::size_t sum = 0;
    for (std::size_t& c : count)
      sum += std::exchange(c, sum);
    for (const T& x : from)
      to[count[(key(x) >> (8 * b)) & 0xff]++] = x;
    std::swap(from, to);
  }
  return from;
}

// radix_sort of a vector, the sorted elements left in `v`; `scratch` is kept by the caller so
// successive sorts reuse it.
template <class Vec, class Key>
void radix_sort(Vec& v, Vec& scratch, Key&& key) {
  using T = typename Vec::value_type;
  if (v.size() < 2) return;
  scratch.resize(v.size());
  if (radix_sort(std::span<T>(v), std::span<T>(scratch), key).data() != v.data()) v.swap(scratch);
}

// The variants and the spread of the slots of some entries.
struct SlotRange {
  std::uint32_t kinds = 0;  // bit k set when an entry has variant k
  std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t high = 0;

  void add(const IndexEntry& x) noexcept {
    kinds |= std::uint32_t{1} << static_cast<unsigned>(x.kind());
    low = std::min(low, x.slot());
    high = std::max(high, x.slot());
  }
  [[nodiscard]] bool one_kind() const noexcept { return std::has_single_bit(kinds); }
  // REQUIRES: one_kind().
  [[nodiscard]] core::DatomKind kind() const noexcept {
    return static_cast<core::DatomKind>(std::countr_zero(kinds));
  }
};

// Calls fn(run) for each maximal run of entries of `v` with equal key(entry).
template <class Key, class Fn>
void for_each_run(std::span<IndexEntry> v, Key&& key, Fn&& fn) {
  std::size_t from = 0;
  for (std::size_t i = 1; i <= v.size(); ++i) {
    if (i == v.size() || key(v[i]) != key(v[from])) {
      fn(v.subspan(from, i - from));
      from = i;
    }
  }
}

// Sorts `run` stably by less: by insertion when it is short (an entity's few entries), which
// needs no buffer, else by std::stable_sort.
template <class Less>
void stable_sort_run(std::span<IndexEntry> run, Less&& less) {
  constexpr std::size_t kShort = 24;
  if (run.size() > kShort) {
    std::stable_sort(run.begin(), run.end(), less);
    return;
  }
  for (std::size_t i = 1; i < run.size(); ++i) {
    IndexEntry x = run[i];
    std::size_t j = i;
    for (; j > 0 && less(x, run[j - 1]); --j)
      run[j] = run[j - 1];
    run[j] = x;
  }
}

}  // namespace tavoro::db
