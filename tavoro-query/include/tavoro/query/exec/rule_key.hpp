// The key of one rule call: the rule's name and the arguments the call fixes. It indexes the
// memo of derived tuples and is the entry of the rule stack.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/core/datom_value.hpp"

namespace tavoro::query {

struct RuleKey {
  std::string name;
  // One entry per call argument: its value, or absent when the argument is not bound.
  std::vector<std::optional<core::DatomValue>> args;

  // Equal names and argument lists of one length, position by position both absent or both
  // present and equal by datom_value_eq (Long 5 and Ref 5 differ). The order (name bytes, then
  // the arguments with absent first) only serves the memo's map.
  friend bool operator==(const RuleKey&, const RuleKey&) = default;
  friend std::strong_ordering operator<=>(const RuleKey&, const RuleKey&) = default;
};

// A key whose name and arguments are held elsewhere (the memo's own keys, or a call's arguments
// before the memo has seen them). Valid as long as what it views.
struct RuleKeyView {
  std::string_view name;
  std::span<const std::optional<core::DatomValue>> args;

  RuleKeyView(std::string_view name, std::span<const std::optional<core::DatomValue>> args) noexcept
      : name(name), args(args) {}
  // A key reads as its view wherever one is asked for.
  RuleKeyView(const RuleKey& key) noexcept : name(key.name), args(key.args) {}

  // As RuleKey's equality.
  friend bool operator==(RuleKeyView a, RuleKeyView b) noexcept {
    if (a.name != b.name || a.args.size() != b.args.size()) return false;
    for (std::size_t i = 0; i < a.args.size(); ++i) {
      if (a.args[i] != b.args[i]) return false;
    }
    return true;
  }
};

// Equal keys hash alike, and a key hashes as its view.
struct RuleKeyHash {
  [[nodiscard]] std::size_t operator()(RuleKeyView key) const noexcept;
  [[nodiscard]] std::size_t operator()(const RuleKey& key) const noexcept {
    return (*this)(RuleKeyView(key));
  }
};

// RuleKeyHash of a key with the arguments `args` whose name hashes to `name_hash` by
// std::hash<std::string_view>: a caller that knows the name's hash saves hashing it again.
[[nodiscard]] std::size_t rule_key_hash(
    std::uint64_t name_hash, std::span<const std::optional<core::DatomValue>> args) noexcept;

// The rule calls being evaluated at this moment, innermost last.
using RuleStack = std::vector<RuleKey>;

}  // namespace tavoro::query
