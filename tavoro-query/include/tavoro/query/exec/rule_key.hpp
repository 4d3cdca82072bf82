// The key of one rule call: the rule's name and the arguments the call fixes. It indexes the
// memo of derived tuples and is the entry of the rule stack.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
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

// Equal keys hash alike.
struct RuleKeyHash {
  [[nodiscard]] std::size_t operator()(const RuleKey& key) const noexcept;
};

// The rule calls being evaluated at this moment, innermost last.
using RuleStack = std::vector<RuleKey>;

}  // namespace tavoro::query
