/*
 * Holds a byte string in one reference-counted heap block, with the Rep header directly followed
 * by the bytes. Empty content is a null `rep_` with no allocation, which the accessors and
 * release() each check for.
 */
#include "tavoro/core/shared_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace tavoro::core {

SharedBytes::SharedBytes(std::string_view bytes) {
  if (bytes.empty()) return;
  void* block = ::operator new(sizeof(Rep) + bytes.size());
  rep_ = new (block) Rep{{1}, bytes.size()};
  std::memcpy(reinterpret_cast<char*>(rep_ + 1), bytes.data(), bytes.size());
}

SharedBytes::SharedBytes(std::span<const std::uint8_t> bytes)
    : SharedBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

SharedBytes& SharedBytes::operator=(const SharedBytes& other) noexcept {
  other.retain();
  release();
  rep_ = other.rep_;
  return *this;
}

void SharedBytes::release() noexcept {
  if (rep_ == nullptr) return;
  // acq_rel: the last holder must see every other holder's reads finished before it frees.
  if (rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Rep was built by placement new in raw memory, so its destructor must run by hand before the
    // block is freed.
    rep_->~Rep();
    ::operator delete(rep_);
  }
  rep_ = nullptr;
}

std::string_view SharedBytes::view() const noexcept {
  if (rep_ == nullptr) return {};
  return {bytes(), rep_->size};
}

std::span<const std::uint8_t> SharedBytes::span() const noexcept {
  const std::string_view v = view();
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

std::size_t SharedBytes::size() const noexcept {
  return rep_ == nullptr ? 0 : rep_->size;
}

std::strong_ordering operator<=>(const SharedBytes& a, const SharedBytes& b) noexcept {
  // Handles on one block, or two empty ones, are equal without reading bytes. Otherwise a proper
  // prefix sorts first: "ab" before "abc".
  if (a.rep_ == b.rep_) return std::strong_ordering::equal;
  // char_traits<char>::compare orders by unsigned bytes.
  const int c = a.view().compare(b.view());
  return c <=> 0;
}

}  // namespace tavoro::core
