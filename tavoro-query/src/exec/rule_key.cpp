/*
 * Hashes a rule call pattern by folding its arguments, in order, into its name's hash.
 */
#include "tavoro/query/exec/rule_key.hpp"

#include <functional>
#include <optional>
#include <string_view>

#include "neighbour_hash.hpp"

namespace tavoro::query {

// Must equal what RuleMemo::intern computes from its cached name hash, or RuleMemo::read would
// miss interned keys.
std::size_t RuleKeyHash::operator()(RuleKeyView key) const noexcept {
  return rule_key_hash(std::hash<std::string_view>{}(key.name), key.args);
}

std::size_t rule_key_hash(std::uint64_t name_hash,
                          std::span<const std::optional<core::DatomValue>> args) noexcept {
  std::uint64_t h = name_hash;
  // The first integer argument places the key among its neighbours' keys.
  std::optional<std::uint64_t> low;
  for (const auto& arg : args) {
    if (!arg) {
      // A free position mixes in a marker, so (free, 5) and (5, free) take different steps.
      h = detail::hash_combine(h, 0x51ED27U);
      continue;
    }
    h = detail::neighbour_mix(h, *arg);
    if (!low) low = detail::neighbour_payload(*arg);
  }
  // With no payload found, as when all arguments are free, the mix stands alone.
  return low ? detail::neighbour_low(h, *low) : h;
}

}  // namespace tavoro::query
