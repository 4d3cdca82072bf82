// An immutable byte string shared by reference counting.
//
// Strings, byte strings and sealed bodies inside datom values live in these buffers, so copying
// a value costs one atomic increment and the bytes are released with their last holder. The
// handle is one pointer wide (the count and the bytes share one allocation), which keeps the
// values that hold it small. Buffers never change after construction and may be shared between
// threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavoro::core {

class SharedBytes {
 public:
  // The empty byte string; holds no buffer.
  SharedBytes() noexcept = default;
  // Copies `bytes` into a new buffer (none for an empty input).
  explicit SharedBytes(std::string_view bytes);
  explicit SharedBytes(std::span<const std::uint8_t> bytes);

  SharedBytes(const SharedBytes& other) noexcept : rep_(other.rep_) { retain(); }
  SharedBytes(SharedBytes&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  SharedBytes& operator=(const SharedBytes& other) noexcept;
  // Inline, like the destructor: most values moved around hold no buffer.
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    if (this != &other) {
      if (rep_ != nullptr) release();
      rep_ = other.rep_;
      other.rep_ = nullptr;
    }
    return *this;
  }
  // Most values hold no buffer; they are dropped without a call.
  ~SharedBytes() {
    if (rep_ != nullptr) release();
  }

  [[nodiscard]] std::string_view view() const noexcept;
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept;
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept { return rep_ == nullptr; }
  // True when both handles share one buffer (or both are empty): equal without a byte compare.
  [[nodiscard]] bool same_buffer(const SharedBytes& other) const noexcept {
    return rep_ == other.rep_;
  }

  // Byte-wise equality and unsigned lexicographic order, a proper prefix first.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept;

 private:
  struct Rep {
    std::atomic<std::size_t> refs;
    std::size_t size;
  };

  void retain() const noexcept {
    if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;
  [[nodiscard]] const char* bytes() const noexcept {
    return reinterpret_cast<const char*>(rep_ + 1);
  }

  Rep* rep_ = nullptr;
};

}  // namespace tavoro::core
