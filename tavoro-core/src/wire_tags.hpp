// The tag bytes of the binary wire form, shared by its encoder and its decoder.
#pragma once

#include <cstdint>

namespace tavoro::core::wire_tags {

// Tag bytes of the value variants.
constexpr std::uint8_t kTagNil = 0x00;
constexpr std::uint8_t kTagBool = 0x10;
constexpr std::uint8_t kTagLong = 0x20;
constexpr std::uint8_t kTagDouble = 0x30;
constexpr std::uint8_t kTagKeyword = 0x61;
constexpr std::uint8_t kTagStr = 0x71;
constexpr std::uint8_t kTagList = 0xa0;
constexpr std::uint8_t kTagVector = 0xa1;
constexpr std::uint8_t kTagMap = 0xa2;
constexpr std::uint8_t kTagSet = 0xa3;
constexpr std::uint8_t kTagTagged = 0xa4;
constexpr std::uint8_t kTagSymbol = 0xa5;

}  // namespace tavoro::core::wire_tags
