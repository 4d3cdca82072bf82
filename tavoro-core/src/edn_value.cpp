#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "edn_nodes.hpp"
#include "tavoro/core/edn.hpp"

namespace tavoro::core {

using detail::EdnBlock;
using detail::EdnNode;
using detail::KeywordNode;
using detail::MapNode;
using detail::SeqNode;
using detail::TaggedNode;
using detail::TextNode;

namespace {

[[noreturn]] void wrong_kind(const char* wanted) {
  throw std::logic_error(std::string("EDN value is not a ") + wanted);
}

bool is_text_kind(EdnKind k) {
  return k == EdnKind::Str || k == EdnKind::Symbol;
}
bool is_items_kind(EdnKind k) {
  return k == EdnKind::List || k == EdnKind::Vector || k == EdnKind::Set;
}

template <class T>
const T& node(const EdnNode* p) {
  return *reinterpret_cast<const T*>(p);
}

// ---- Blocks of one node, made by the builders -------------------------------------------------

// A block and its node in one allocation; the node's trailing values (collections) follow it.
template <class Node>
struct Single {
  EdnBlock block;
  Node node;
};

template <class Node>
void destroy_payload(Node& n) noexcept {
  n.~Node();
}
template <>
void destroy_payload(SeqNode& n) noexcept {
  std::destroy_n(n.data(), n.size);
}
template <>
void destroy_payload(MapNode& n) noexcept {
  std::destroy_n(n.data(), n.size);
}

template <class Node>
void release_single(EdnBlock* block) noexcept {
  auto* single = reinterpret_cast<Single<Node>*>(block);
  destroy_payload(single->node);
  single->block.~EdnBlock();
  ::operator delete(static_cast<void*>(single));
}

// Allocates a Single<Node> with room for `trailing` bytes after it; the node is left for the
// caller to construct in place.
template <class Node>
Single<Node>* allocate_single(std::size_t trailing) {
  void* raw = ::operator new(sizeof(Single<Node>) + trailing);
  auto* single = static_cast<Single<Node>*>(raw);
  new (&single->block) EdnBlock();
  single->block.release = &release_single<Node>;
  return single;
}

template <class Node, class... Args>
const EdnNode* make_single(Args&&... args) {
  Single<Node>* single = allocate_single<Node>(0);
  new (&single->node) Node{EdnNode{&single->block}, std::forward<Args>(args)...};
  return &single->node.h;
}

template <class Node, class Element>
const EdnNode* make_single_array(std::vector<Element>&& elements) {
  const std::size_t n = elements.size();
  Single<Node>* single = allocate_single<Node>(n * sizeof(Element));
  new (&single->node) Node{EdnNode{&single->block}, n};
  std::uninitialized_move_n(elements.begin(), n, single->node.data());
  return &single->node.h;
}

std::strong_ordering cmp_text(const std::string& a, const std::string& b) noexcept {
  // char_traits<char>::compare orders by unsigned bytes.
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering cmp_items(std::span<const EdnValue> a, std::span<const EdnValue> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = edn_value_cmp(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::strong_ordering cmp_entries(std::span<const EdnEntry> a,
                                 std::span<const EdnEntry> b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = edn_value_cmp(a[i].first, b[i].first); c != 0) return c;
    if (auto c = edn_value_cmp(a[i].second, b[i].second); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::uint64_t double_order_key(double d) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return (bits & kSign) ? ~bits : (bits | kSign);
}

double double_from_order_key(std::uint64_t key) noexcept {
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  return std::bit_cast<double>((key & kSign) ? (key & ~kSign) : ~key);
}

// ---- Copying and dropping ----------------------------------------------------------------------

void EdnValue::drop() noexcept {
  detail::unref(p_.node->owner);
}

// ---- Builders ----------------------------------------------------------------------------------

EdnValue EdnValue::str(std::string text) {
  return EdnValue(EdnKind::Str, make_single<TextNode>(std::move(text)), true);
}
EdnValue EdnValue::keyword(Keyword keyword) {
  return EdnValue(EdnKind::Keyword, make_single<KeywordNode>(std::move(keyword)), true);
}
EdnValue EdnValue::symbol(std::string text) {
  return EdnValue(EdnKind::Symbol, make_single<TextNode>(std::move(text)), true);
}
EdnValue EdnValue::list(std::vector<EdnValue> items) {
  return EdnValue(EdnKind::List, make_single_array<SeqNode>(std::move(items)), true);
}
EdnValue EdnValue::vector(std::vector<EdnValue> items) {
  return EdnValue(EdnKind::Vector, make_single_array<SeqNode>(std::move(items)), true);
}
EdnValue EdnValue::map(std::vector<EdnEntry> entries) {
  return EdnValue(EdnKind::Map, make_single_array<MapNode>(std::move(entries)), true);
}
EdnValue EdnValue::set(std::vector<EdnValue> members) {
  return EdnValue(EdnKind::Set, make_single_array<SeqNode>(std::move(members)), true);
}
EdnValue EdnValue::tagged(std::string tag, EdnValue value) {
  return EdnValue(EdnKind::Tagged, make_single<TaggedNode>(std::move(tag), std::move(value)), true);
}

// ---- Accessors ---------------------------------------------------------------------------------

bool EdnValue::is_sequence() const noexcept {
  return is_items_kind(kind_);
}

bool EdnValue::as_bool() const {
  if (kind_ != EdnKind::Bool) wrong_kind("Bool");
  return p_.b;
}
std::int64_t EdnValue::as_long() const {
  if (kind_ != EdnKind::Long) wrong_kind("Long");
  return p_.l;
}
double EdnValue::as_double() const {
  if (kind_ != EdnKind::Double) wrong_kind("Double");
  return p_.d;
}
const std::string& EdnValue::as_str() const {
  if (!is_text_kind(kind_)) wrong_kind("Str or Symbol");
  return node<TextNode>(p_.node).text;
}
const Keyword& EdnValue::as_keyword() const {
  if (kind_ != EdnKind::Keyword) wrong_kind("Keyword");
  return node<KeywordNode>(p_.node).keyword;
}
std::span<const EdnValue> EdnValue::items() const {
  if (!is_items_kind(kind_)) wrong_kind("List, Vector or Set");
  const auto& n = node<SeqNode>(p_.node);
  return {n.data(), n.size};
}
std::span<const EdnEntry> EdnValue::entries() const {
  if (kind_ != EdnKind::Map) wrong_kind("Map");
  const auto& n = node<MapNode>(p_.node);
  return {n.data(), n.size};
}
const std::string& EdnValue::tag() const {
  if (kind_ != EdnKind::Tagged) wrong_kind("Tagged");
  return node<TaggedNode>(p_.node).tag;
}
const EdnValue& EdnValue::tagged_value() const {
  if (kind_ != EdnKind::Tagged) wrong_kind("Tagged");
  return node<TaggedNode>(p_.node).value;
}

bool EdnValue::is_symbol(std::string_view text) const noexcept {
  return kind_ == EdnKind::Symbol && node<TextNode>(p_.node).text == text;
}

bool EdnValue::is_keyword(std::string_view ns_or_empty, std::string_view name) const noexcept {
  if (kind_ != EdnKind::Keyword) return false;
  const Keyword& k = node<KeywordNode>(p_.node).keyword;
  if (k.name != name) return false;
  return ns_or_empty.empty() ? !k.ns.has_value() : (k.ns && *k.ns == ns_or_empty);
}

std::strong_ordering edn_value_cmp(const EdnValue& a, const EdnValue& b) noexcept {
  if (a.kind() != b.kind()) {
    return static_cast<int>(a.kind()) <=> static_cast<int>(b.kind());
  }
  switch (a.kind()) {
    case EdnKind::Nil:
      return std::strong_ordering::equal;
    case EdnKind::Bool:
      return a.as_bool() <=> b.as_bool();
    case EdnKind::Long:
      return a.as_long() <=> b.as_long();
    case EdnKind::Double:
      return double_order_key(a.as_double()) <=> double_order_key(b.as_double());
    case EdnKind::Str:
    case EdnKind::Symbol:
      return cmp_text(a.as_str(), b.as_str());
    case EdnKind::Keyword:
      return a.as_keyword() <=> b.as_keyword();
    case EdnKind::List:
    case EdnKind::Vector:
    case EdnKind::Set:
      return cmp_items(a.items(), b.items());
    case EdnKind::Map:
      return cmp_entries(a.entries(), b.entries());
    case EdnKind::Tagged:
      if (auto c = cmp_text(a.tag(), b.tag()); c != 0) return c;
      return edn_value_cmp(a.tagged_value(), b.tagged_value());
  }
  return std::strong_ordering::equal;
}

std::optional<std::strong_ordering> edn_value_partial_cmp(const EdnValue& a,
                                                          const EdnValue& b) noexcept {
  return edn_value_cmp(a, b);
}

bool edn_eq(const EdnValue& a, const EdnValue& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case EdnKind::Nil:
      return true;
    case EdnKind::Bool:
      return a.as_bool() == b.as_bool();
    case EdnKind::Long:
      return a.as_long() == b.as_long();
    case EdnKind::Double:
      return std::bit_cast<std::uint64_t>(a.as_double()) ==
             std::bit_cast<std::uint64_t>(b.as_double());
    case EdnKind::Str:
    case EdnKind::Symbol:
      return a.as_str() == b.as_str();
    case EdnKind::Keyword:
      return a.as_keyword() == b.as_keyword();
    case EdnKind::List:
    case EdnKind::Vector:
    case EdnKind::Set: {
      const auto x = a.items();
      const auto y = b.items();
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), edn_eq);
    }
    case EdnKind::Map: {
      const auto x = a.entries();
      const auto y = b.entries();
      return x.size() == y.size() && edn_entries_eq(x.data(), y.data(), x.size());
    }
    case EdnKind::Tagged:
      return a.tag() == b.tag() && edn_eq(a.tagged_value(), b.tagged_value());
  }
  return false;
}

bool edn_entries_eq(const EdnEntry* a, const EdnEntry* b, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (!edn_eq(a[i].first, b[i].first) || !edn_eq(a[i].second, b[i].second)) return false;
  }
  return true;
}

const EdnValue* edn_map_get(const EdnValue& value, const EdnValue& key) noexcept {
  if (!value.is(EdnKind::Map)) return nullptr;
  for (const auto& [k, v] : value.entries()) {
    if (edn_eq(k, key)) return &v;
  }
  return nullptr;
}

EdnValue canonical_set(std::vector<EdnValue> members) {
  std::sort(members.begin(), members.end(),
            [](const EdnValue& x, const EdnValue& y) { return edn_value_cmp(x, y) < 0; });
  members.erase(std::unique(members.begin(), members.end(), edn_eq), members.end());
  return EdnValue::set(std::move(members));
}

EdnValue canonical_map(std::vector<EdnEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const EdnEntry& x, const EdnEntry& y) {
    return edn_value_cmp(x.first, y.first) < 0;
  });
  return EdnValue::map(std::move(entries));
}

}  // namespace tavoro::core
