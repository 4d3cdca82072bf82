// Keywords: a namespace and a name, used for keyword values, symbols' idents and schema idents.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tavoro::core {

// A keyword owns both of its texts. `ns` is absent for a keyword without a namespace; an empty
// but present namespace is representable (it displays as ":/name") though never parsed.
struct Keyword {
  std::optional<std::string> ns;
  std::string name;

  // Namespaces first (absent before any present one), then names; texts compare by unsigned
  // bytes. This is the keyword order of EDN values and of the keyword interner.
  friend std::strong_ordering operator<=>(const Keyword& a, const Keyword& b) noexcept;
  friend bool operator==(const Keyword& a, const Keyword& b) noexcept = default;
};

// Copies both texts. Never fails.
[[nodiscard]] Keyword make_keyword(std::optional<std::string_view> ns, std::string_view name);

// Splits `text` (no leading colon) at its first "/": no slash, a leading slash or a trailing
// slash leave the whole text as the name with no namespace; later slashes stay in the name.
// Never fails.
[[nodiscard]] Keyword parse_keyword(std::string_view text);

// ":name" or ":ns/name".
[[nodiscard]] std::string display_keyword(const Keyword& keyword);

// The keyword's text without the colon, as it travels in the wire form: "name" or "ns/name".
[[nodiscard]] std::string keyword_text(const Keyword& keyword);

}  // namespace tavoro::core
