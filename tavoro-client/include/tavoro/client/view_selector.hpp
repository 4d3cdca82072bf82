// ViewSelector: which view of a database a read applies. Plain data of two 64-bit words, a kind
// and a value, so that it crosses threads and the wire unchanged.
#pragma once

#include <cstdint>

namespace tavoro::client {

struct ViewSelector {
  // The numbers are the kinds' stable tags; the boundary and the wire use them.
  enum class Kind : std::uint8_t {
    Current = 0,       // the database as the backend holds it; no value
    AsOf = 1,          // as of basis t (value: t)
    Since = 2,         // only what was transacted after basis t (value: t)
    History = 3,       // every assertion and retraction; no value
    AsOfInstant = 4,   // as of the last transaction at or before an instant (value: Unix ms)
    SinceInstant = 5,  // only what was transacted after an instant (value: Unix ms)
  };

  Kind kind = Kind::Current;
  // A basis t for AsOf and Since; the instant's signed milliseconds in two's complement for the
  // instant kinds; 0 for Current and History.
  std::uint64_t value = 0;

  [[nodiscard]] static constexpr ViewSelector current() noexcept { return {}; }
  [[nodiscard]] static constexpr ViewSelector as_of(std::uint64_t t) noexcept {
    return {Kind::AsOf, t};
  }
  [[nodiscard]] static constexpr ViewSelector since(std::uint64_t t) noexcept {
    return {Kind::Since, t};
  }
  [[nodiscard]] static constexpr ViewSelector history() noexcept { return {Kind::History, 0}; }
  [[nodiscard]] static constexpr ViewSelector as_of_instant(std::int64_t millis) noexcept {
    return {Kind::AsOfInstant, static_cast<std::uint64_t>(millis)};
  }
  [[nodiscard]] static constexpr ViewSelector since_instant(std::int64_t millis) noexcept {
    return {Kind::SinceInstant, static_cast<std::uint64_t>(millis)};
  }

  // True for AsOfInstant and SinceInstant, whose value is a signed instant.
  [[nodiscard]] constexpr bool is_instant() const noexcept {
    return kind == Kind::AsOfInstant || kind == Kind::SinceInstant;
  }
  // The value read as Unix milliseconds (meaningful for the instant kinds).
  [[nodiscard]] constexpr std::int64_t instant_millis() const noexcept {
    return static_cast<std::int64_t>(value);
  }

  friend constexpr bool operator==(const ViewSelector&, const ViewSelector&) = default;
};

}  // namespace tavoro::client
