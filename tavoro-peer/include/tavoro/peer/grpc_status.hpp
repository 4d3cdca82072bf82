// A gRPC status as the peer and the clients carry it, and its display text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavoro::peer {

// The status codes that callers tell apart by number.
inline constexpr std::uint32_t kStatusCancelled = 1;
inline constexpr std::uint32_t kStatusUnknown = 2;
inline constexpr std::uint32_t kStatusResourceExhausted = 8;
inline constexpr std::uint32_t kStatusFailedPrecondition = 9;
inline constexpr std::uint32_t kStatusOutOfRange = 11;
inline constexpr std::uint32_t kStatusInternal = 13;
inline constexpr std::uint32_t kStatusUnavailable = 14;

// A failed call's status: its code (0 to 16 for the codes gRPC defines) and message (the bytes
// the server sent, not necessarily UTF-8). Binary details and trailing metadata are not kept.
struct GrpcStatus {
  std::uint32_t code = 0;
  std::string message;

  friend bool operator==(const GrpcStatus&, const GrpcStatus&) = default;
};

// The fixed description of a status code ("Some requested entity was not found" for 5). A code
// outside 0 to 16 is described as unknown, as gRPC itself treats it.
[[nodiscard]] std::string_view status_code_description(std::uint32_t code);

// The display text of a status: "code: '<description>'", then ", message: <quoted message>"
// when the message is not empty. The message is quoted with backslash escapes for backslash,
// double quote, tab, CR and LF and \u{hex} for every other non-printable character (NUL
// included); bytes that are not UTF-8 show as the replacement character.
[[nodiscard]] std::string display_status(const GrpcStatus& status);

}  // namespace tavoro::peer
