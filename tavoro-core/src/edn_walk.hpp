// Support for walking EDN values without recursion. Values built in process nest as deep as the
// data they describe (a pull through a long chain of references nests once per link), so the
// printers, the comparisons and the wire encoder keep their open collections on an explicit
// stack instead of the call stack. Private to tavoro-core.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

#include "tavoro/core/edn.hpp"

namespace tavoro::core::detail {

// A stack of trivially copyable frames: the first `Inline` live inside the object, so that
// walking an ordinary value allocates nothing; deeper nesting spills to the heap.
template <class Frame, std::size_t Inline = 32>
class FrameStack {
  static_assert(std::is_trivially_copyable_v<Frame> && std::is_trivially_destructible_v<Frame>);

 public:
  FrameStack() noexcept = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // REQUIRES: not empty. The reference is valid until the next push.
  [[nodiscard]] Frame& top() noexcept { return data_[size_ - 1]; }
  void push(const Frame& frame) {
    if (size_ == capacity_) grow();
    data_[size_++] = frame;
  }
  // REQUIRES: not empty.
  void pop() noexcept { --size_; }

 private:
  void grow() {
    const std::size_t capacity = capacity_ * 2;
    auto bigger = std::make_unique_for_overwrite<Frame[]>(capacity);
    std::copy_n(data_, size_, bigger.get());
    spill_ = std::move(bigger);
    data_ = spill_.get();
    capacity_ = capacity;
  }

  Frame inline_[Inline];
  std::unique_ptr<Frame[]> spill_;
  Frame* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = Inline;
};

// The values directly inside one collection, in order: a sequence's items, or a map's entries
// flattened to key, value, key, value. `pos` counts the values already taken.
struct ChildCursor {
  const EdnValue* items;
  const EdnEntry* entries;
  std::size_t pos;
  std::size_t end;

  [[nodiscard]] static ChildCursor of(std::span<const EdnValue> items) noexcept {
    return {items.data(), nullptr, 0, items.size()};
  }
  [[nodiscard]] static ChildCursor of(std::span<const EdnEntry> entries) noexcept {
    return {nullptr, entries.data(), 0, 2 * entries.size()};
  }
  [[nodiscard]] bool done() const noexcept { return pos == end; }
  // The value at `i`. REQUIRES: i < end.
  [[nodiscard]] const EdnValue& at(std::size_t i) const noexcept {
    if (entries == nullptr) return items[i];
    const EdnEntry& e = entries[i / 2];
    return (i & 1) ? e.second : e.first;
  }
  // Takes the next value. REQUIRES: not done().
  const EdnValue& take() noexcept { return at(pos++); }
};

}  // namespace tavoro::core::detail
