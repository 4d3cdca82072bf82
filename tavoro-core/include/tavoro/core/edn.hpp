// EDN values: the one value type that crosses every boundary of the system.
//
// An EdnValue is immutable once built and 16 bytes wide. Scalars live inline; texts, keywords,
// collections and tagged values live in read-only nodes. Every node belongs to a reference-counted
// block: a value built with the builders below gets a block of its own, while a decoded value puts
// all of its nodes into one block (an arena), so decoding costs no allocation per node and
// dropping the value frees it in a few steps. Copying a value takes a reference on its node's
// block; nothing can change a node once built, so sharing is not observable: a copy behaves
// exactly like a deep copy, and copies may be shared between threads.
#pragma once

#include <atomic>
#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavoro/core/keyword.hpp"

namespace tavoro::core {

class EdnValue;
using EdnEntry = std::pair<EdnValue, EdnValue>;

// The variant of an EdnValue. The numeric value is the variant's rank in the total order.
enum class EdnKind : std::uint8_t {
  Nil = 0,
  Bool = 1,
  Long = 2,
  Double = 3,
  Str = 4,
  Keyword = 5,
  Symbol = 6,
  List = 7,
  Vector = 8,
  Map = 9,
  Set = 10,
  Tagged = 11,
};

namespace detail {
// A reference-counted allocation holding one or more nodes; `release` frees it when the last
// reference goes.
struct EdnBlock {
  std::atomic<std::uint64_t> refs{1};
  void (*release)(EdnBlock*) noexcept = nullptr;
};
// Every node starts with the block that owns it.
struct EdnNode {
  EdnBlock* owner;
};
class EdnBuilder;
}  // namespace detail

class EdnValue {
 public:
  // Nil.
  EdnValue() noexcept : kind_(EdnKind::Nil), counted_(false) { p_.l = 0; }
  EdnValue(const EdnValue& other) noexcept : kind_(other.kind_), counted_(false), p_(other.p_) {
    if (has_node(kind_)) {
      p_.node->owner->refs.fetch_add(1, std::memory_order_relaxed);
      counted_ = true;
    }
  }
  EdnValue(EdnValue&& other) noexcept : kind_(other.kind_), counted_(other.counted_), p_(other.p_) {
    other.kind_ = EdnKind::Nil;
    other.counted_ = false;
  }
  EdnValue& operator=(const EdnValue& other) noexcept {
    if (this != &other) *this = EdnValue(other);
    return *this;
  }
  EdnValue& operator=(EdnValue&& other) noexcept {
    if (this != &other) {
      if (counted_) drop();
      kind_ = other.kind_;
      counted_ = other.counted_;
      p_ = other.p_;
      other.kind_ = EdnKind::Nil;
      other.counted_ = false;
    }
    return *this;
  }
  ~EdnValue() {
    if (counted_) drop();
  }

  [[nodiscard]] static EdnValue nil() noexcept { return EdnValue(); }
  [[nodiscard]] static EdnValue boolean(bool b) noexcept {
    EdnValue v;
    v.kind_ = EdnKind::Bool;
    v.p_.b = b;
    return v;
  }
  [[nodiscard]] static EdnValue long_value(std::int64_t n) noexcept {
    EdnValue v;
    v.kind_ = EdnKind::Long;
    v.p_.l = n;
    return v;
  }
  [[nodiscard]] static EdnValue double_value(double d) noexcept {
    EdnValue v;
    v.kind_ = EdnKind::Double;
    v.p_.d = d;
    return v;
  }
  [[nodiscard]] static EdnValue str(std::string_view text);
  [[nodiscard]] static EdnValue keyword(Keyword keyword);
  // The symbol's whole text, slash included (?e, _, ns/f).
  [[nodiscard]] static EdnValue symbol(std::string_view text);
  [[nodiscard]] static EdnValue list(std::vector<EdnValue> items);
  [[nodiscard]] static EdnValue vector(std::vector<EdnValue> items);
  // Entries are kept in the order given; the type neither sorts them nor checks uniqueness.
  [[nodiscard]] static EdnValue map(std::vector<EdnEntry> entries);
  // Members are kept in the order given; builders that need the canonical form sort and
  // de-duplicate first (see canonical_set).
  [[nodiscard]] static EdnValue set(std::vector<EdnValue> members);
  [[nodiscard]] static EdnValue tagged(std::string tag, EdnValue value);
  // A Vector of the items of `sequences` (each a List, Vector or Set), in order. The items are
  // shared rather than copied one by one: the result holds one reference on each sequence, not
  // one per item, so joining many decoded pieces costs no reference-count traffic per item.
  // REQUIRES: every element of `sequences` is a List, Vector or Set (checked).
  [[nodiscard]] static EdnValue concat_items(std::vector<EdnValue> sequences);

  [[nodiscard]] EdnKind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is(EdnKind k) const noexcept { return kind_ == k; }
  [[nodiscard]] bool is_nil() const noexcept { return kind_ == EdnKind::Nil; }
  // True for List, Vector and Set: the kinds whose payload is items().
  [[nodiscard]] bool is_sequence() const noexcept;

  // Accessors. REQUIRES: the value is of the named kind (checked; a wrong kind is a broken
  // invariant and throws std::logic_error). References and spans live as long as this value.
  [[nodiscard]] bool as_bool() const;
  [[nodiscard]] std::int64_t as_long() const;
  [[nodiscard]] double as_double() const;
  // Str or Symbol text.
  [[nodiscard]] std::string_view as_str() const;
  [[nodiscard]] std::string_view as_symbol() const { return as_str(); }
  [[nodiscard]] const Keyword& as_keyword() const;
  // List, Vector or Set members in stored order.
  [[nodiscard]] std::span<const EdnValue> items() const;
  // Map entries in stored order.
  [[nodiscard]] std::span<const EdnEntry> entries() const;
  [[nodiscard]] const std::string& tag() const;
  [[nodiscard]] const EdnValue& tagged_value() const;

  // True when both values hold the same payload node (a shared text, keyword or collection).
  [[nodiscard]] bool same_node(const EdnValue& other) const noexcept {
    return has_node(kind_) && kind_ == other.kind_ && p_.node == other.p_.node;
  }

  // Convenience predicates used all over the query engine.
  [[nodiscard]] bool is_symbol(std::string_view text) const noexcept;
  [[nodiscard]] bool is_keyword(std::string_view ns_or_empty, std::string_view name) const noexcept;

 private:
  friend class detail::EdnBuilder;

  static constexpr bool has_node(EdnKind k) noexcept { return k >= EdnKind::Str; }
  // Adopts one reference on node's block (counted) or borrows it (a value stored inside a node
  // of the same block, which the block's own lifetime covers).
  EdnValue(EdnKind kind, const detail::EdnNode* node, bool counted) noexcept
      : kind_(kind), counted_(counted) {
    p_.node = node;
  }
  void drop() noexcept;

  EdnKind kind_;
  // Whether this value holds a reference on node_->owner.
  bool counted_;
  // A trivially copyable union: copying it copies whichever member is live.
  union Payload {
    bool b;
    std::int64_t l;
    double d;
    const detail::EdnNode* node;
  } p_;
};

// The total order: variant ranks first, then the payloads (doubles by their 64-bit order key,
// texts by unsigned bytes, sequences and maps element by element in stored order, the shorter
// first when one is a prefix of the other).
[[nodiscard]] std::strong_ordering edn_value_cmp(const EdnValue& a, const EdnValue& b) noexcept;
// The same answer as an optional ordering; never absent.
[[nodiscard]] std::optional<std::strong_ordering> edn_value_partial_cmp(const EdnValue& a,
                                                                        const EdnValue& b) noexcept;
// Structural equality; holds exactly when edn_value_cmp answers equal.
[[nodiscard]] bool edn_eq(const EdnValue& a, const EdnValue& b) noexcept;
// Compares `count` entries of two runs pairwise, key then value.
[[nodiscard]] bool edn_entries_eq(const EdnEntry* a, const EdnEntry* b, std::size_t count) noexcept;
// The value of the first entry whose key equals `key`, or null when `value` is not a map or no
// key matches. The pointer lives as long as `value`.
[[nodiscard]] const EdnValue* edn_map_get(const EdnValue& value, const EdnValue& key) noexcept;

inline bool operator==(const EdnValue& a, const EdnValue& b) noexcept {
  return edn_eq(a, b);
}
inline std::strong_ordering operator<=>(const EdnValue& a, const EdnValue& b) noexcept {
  return edn_value_cmp(a, b);
}

// The 64-bit order key of a double: sign bit set when it was clear, every bit inverted when it
// was set. Unsigned order of keys is the total order of doubles. Shared with the wire codec and
// the sortable codec.
// Inline: comparisons and the codecs call these once per double.
[[nodiscard]] inline std::uint64_t double_order_key(double d) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) ? ~bits : (bits | kSign);
}
[[nodiscard]] inline double double_from_order_key(std::uint64_t key) noexcept {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  // Flips the sign bit when it is set, every bit when it is clear.
  const auto flip = static_cast<std::uint64_t>(static_cast<std::int64_t>(~key) >> 63) | kSign;
  return std::bit_cast<double>(key ^ flip);
}

// Sorts members with edn_value_cmp and drops each member equal to its predecessor: the stored
// form of a set built by the wire decoder or the Python boundary.
[[nodiscard]] EdnValue canonical_set(std::vector<EdnValue> members);
// Sorts entries by key with a stable sort (equal keys keep their order and are all kept).
[[nodiscard]] EdnValue canonical_map(std::vector<EdnEntry> entries);

// The text form of a value, appended to `out` (`{:a [1 "x"], :b nil}`).
void print_edn(const EdnValue& value, std::string& out);
[[nodiscard]] std::string edn_to_string(const EdnValue& value);

// The fixed structural debug form (`Vector([Long(1), Str("x")])`), appended to `out`.
void debug_edn(const EdnValue& value, std::string& out);
[[nodiscard]] std::string edn_debug_string(const EdnValue& value);

// Building blocks of the printer, shared with the typed-value debug forms.
// A double in its printed form: NaN, inf, -inf, shortest round-trip digits (1.0, 1e16, -0.0).
void print_double(double d, std::string& out);
// A text quoted and escaped as the printer writes strings.
void print_quoted(std::string_view text, std::string& out);
// The keyword's debug form: Keyword { namespace: Some("db"), name: "ident" }.
void debug_keyword(const Keyword& keyword, std::string& out);

}  // namespace tavoro::core

// "{}" on an EdnValue interpolates its text form; "{}" on a Keyword its display form.
template <>
struct fmt::formatter<tavoro::core::EdnValue> : fmt::formatter<std::string_view> {
  auto format(const tavoro::core::EdnValue& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tavoro::core::edn_to_string(v), ctx);
  }
};
template <>
struct fmt::formatter<tavoro::core::Keyword> : fmt::formatter<std::string_view> {
  auto format(const tavoro::core::Keyword& k, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tavoro::core::display_keyword(k), ctx);
  }
};
