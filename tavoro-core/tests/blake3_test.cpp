/*
 * Pins the digest of empty input, and checks that 5000 bytes fed in two pieces hash as they do in
 * one call; the cut at 1234 falls inside the second 1024-byte chunk.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavoro/core/blake3.hpp"

namespace tavoro::core {
namespace {

TEST(Blake3, EmptyInputDigest) {
  EXPECT_EQ(digest_hex(blake3_256(std::string_view{})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, IncrementalMatchesOneShot) {
  std::string data(5000, 'x');
  Blake3Hasher h;
  h.update(std::string_view(data).substr(0, 1234));
  h.update(std::string_view(data).substr(1234));
  EXPECT_EQ(h.finalize(), blake3_256(data));
}

}  // namespace
}  // namespace tavoro::core
