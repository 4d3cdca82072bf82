// One fuzz input as a stream of several messages, for the decoders that read a stream (chunks of
// a result, items of a subscription) rather than one payload: each record is a two-byte
// big-endian length and that many bytes. A length that runs past the end takes what is left, and
// a single byte left over is dropped, so every input splits somehow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavoro::fuzzing {

inline std::vector<std::span<const std::uint8_t>> split_records(
    std::span<const std::uint8_t> input) {
  std::vector<std::span<const std::uint8_t>> records;
  while (input.size() >= 2) {
    const std::size_t length = std::min((std::size_t{input[0]} << 8) | input[1], input.size() - 2);
    records.push_back(input.subspan(2, length));
    input = input.subspan(2 + length);
  }
  return records;
}

}  // namespace tavoro::fuzzing
