#include "tavoro/query/exec/rule_key.hpp"

#include <functional>
#include <string_view>

#include "value_hash.hpp"

namespace tavoro::query {

std::size_t RuleKeyHash::operator()(const RuleKey& key) const noexcept {
  std::size_t h = std::hash<std::string_view>{}(key.name);
  for (const auto& arg : key.args)
    h = detail::hash_combine(h, arg ? detail::datom_value_hash(*arg) : 0x51ED27U);
  return h;
}

}  // namespace tavoro::query
