/*
 * Turns keywords into text and back, and orders them by namespace first and name second.
 */
#include "tavoro/core/keyword.hpp"

namespace tavoro::core {

std::strong_ordering operator<=>(const Keyword& a, const Keyword& b) noexcept {
  // std::optional orders an absent value first; std::string compares as unsigned bytes.
  if (auto c = a.ns <=> b.ns; c != 0) return c;
  return a.name <=> b.name;
}

Keyword make_keyword(std::optional<std::string_view> ns, std::string_view name) {
  Keyword k;
  if (ns) k.ns = std::string(*ns);
  k.name = std::string(name);
  return k;
}

// Splits at the first slash, provided both sides are non-empty: "a/b/c" gives namespace "a" and
// name "b/c", while "/", "/a" and "a/" have no namespace and keep the whole text as the name.
// Nothing is rejected, so empty text gives an empty name.
Keyword parse_keyword(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
    return Keyword{std::nullopt, std::string(text)};
  }
  return Keyword{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

std::string keyword_text(const Keyword& keyword) {
  if (!keyword.ns) return keyword.name;
  std::string out;
  out.reserve(keyword.ns->size() + 1 + keyword.name.size());
  out.append(*keyword.ns).push_back('/');
  out.append(keyword.name);
  return out;
}

std::string display_keyword(const Keyword& keyword) {
  return ":" + keyword_text(keyword);
}

}  // namespace tavoro::core
