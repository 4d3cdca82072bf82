// Random datom values for order properties: small domains, so that equal values, shared
// prefixes, embedded NULs and every variant boundary come up often.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "tavoro/core/datom_value.hpp"

namespace tavoro::core::test_support {

// Draws come from a single engine, so the same seed and the same sequence of calls give the same
// values. Adding or reordering a draw shifts all values after it.
class RandomDatomValues {
 public:
  explicit RandomDatomValues(std::uint64_t seed) : rng_(seed) {}

  DatomValue next() {
    switch (pick(10)) {
      case 0:
        return DatomValue::boolean(pick(2) == 1);
      case 1:
        return DatomValue::long_value(long_number());
      case 2:
        return DatomValue::double_value(double_number());
      case 3:
        return DatomValue::instant(long_number());
      case 4:
        return DatomValue::uuid({word(), word()});
      case 5:
        return DatomValue::keyword(word());
      case 6:
        return DatomValue::str(text(true));
      case 7:
        return DatomValue::bytes(text(false));
      case 8:
        return DatomValue::ref(EntityId{word()});
      default:
        return DatomValue::sealed(Sealed{EntityId{word()}, static_cast<std::uint32_t>(pick(3)),
                                         static_cast<ValueType>(pick(9)),
                                         SharedBytes(text(false))});
    }
  }

  // Half of the draws are boundary values. The others are shifted right by 0, 16, 32 or 48 bits so
  // that small numbers appear too; a shift of 48 leaves a value below 65536.
  std::uint64_t word() {
    static constexpr std::uint64_t kEdges[] = {
        0, 1, 2, 0x7fffffffffffffff, 0x8000000000000000, 0xffffffffffffffff, 0x100};
    return pick(2) == 0 ? kEdges[pick(std::size(kEdges))] : rng_() >> (pick(4) * 16);
  }

  // Returns 0 to n - 1. n must not be zero, as it is the divisor.
  std::uint64_t pick(std::size_t n) { return rng_() % n; }

 private:
  // The cast turns the upper half of the range negative: 0x8000000000000000 becomes the smallest
  // int64 and 0xffffffffffffffff becomes -1.
  std::int64_t long_number() { return static_cast<std::int64_t>(word()); }

  double double_number() {
    static const double kEdges[] = {-std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    -std::numeric_limits<double>::quiet_NaN(),
                                    -0.0,
                                    0.0,
                                    1.5,
                                    -1.5,
                                    5e-324};
    if (pick(2) == 0) return kEdges[pick(std::size(kEdges))];
    // Arbitrary bit patterns also reach NaNs with other payloads and subnormal numbers.
    return std::bit_cast<double>(rng_());
  }

  // Short texts over a tiny alphabet; NULs and 0xff only in byte strings, plus one two-byte
  // UTF-8 character in texts.
  std::string text(bool utf8) {
    // The NUL entry is built by count, because a "\0" literal would convert to an empty string.
    // The two-byte character is one entry, so texts stay valid UTF-8.
    static const std::string kText[] = {"a", "b", std::string(1, '\0'), "\xc3\xa9"};
    std::string out;
    // Zero to four pieces, so empty strings and shared prefixes are frequent.
    const std::size_t n = pick(5);
    for (std::size_t i = 0; i < n; ++i) {
      if (utf8) {
        out += kText[pick(4)];
      } else {
        static constexpr char kBytes[] = {'\x00', '\x01', 'a', '\xff'};
        out += kBytes[pick(4)];
      }
    }
    return out;
  }

  std::mt19937_64 rng_;
};

}  // namespace tavoro::core::test_support
