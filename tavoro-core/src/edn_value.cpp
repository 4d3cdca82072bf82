#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "edn_nodes.hpp"
#include "edn_walk.hpp"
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

const EdnNode* make_single_text(std::string_view text) {
  Single<TextNode>* single = allocate_single<TextNode>(text.size());
  new (&single->node) TextNode{EdnNode{&single->block}, text.size()};
  if (!text.empty()) std::memcpy(single->node.data(), text.data(), text.size());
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

std::strong_ordering cmp_text(std::string_view a, std::string_view b) noexcept {
  // char_traits<char>::compare orders by unsigned bytes.
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Two collections of one kind being compared: their children side by side, up to the length of
// the shorter, and the order of their lengths (-1, 0, 1), which decides when every pair was equal.
struct PairFrame {
  detail::ChildCursor a;
  detail::ChildCursor b;
  int length_order;
};
using PairStack = detail::FrameStack<PairFrame>;

template <class Span>
void push_pair(Span x, Span y, PairStack& stack) {
  detail::ChildCursor a = detail::ChildCursor::of(x);
  detail::ChildCursor b = detail::ChildCursor::of(y);
  const int length_order = (a.end > b.end) - (a.end < b.end);
  a.end = b.end = std::min(a.end, b.end);
  stack.push({a, b, length_order});
}

// Whether a value of this kind holds no other value (tagged values are walked through first).
bool is_leaf_kind(EdnKind k) noexcept {
  return k < EdnKind::List;
}

// Orders two values of which at least one is a leaf.
std::strong_ordering cmp_leaf(const EdnValue& a, const EdnValue& b) noexcept {
  if (a.kind() != b.kind()) {
    return static_cast<int>(a.kind()) <=> static_cast<int>(b.kind());
  }
  switch (a.kind()) {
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
    default:
      return std::strong_ordering::equal;  // Nil
  }
}

// Whether two values, at least one of them a leaf, are equal.
bool eq_leaf(const EdnValue& a, const EdnValue& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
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
    default:
      return true;  // Nil
  }
}

// Orders two values by everything but their children, which two collections of one kind push
// for the caller to compare next; equal tags of tagged values are walked through.
std::strong_ordering cmp_head(const EdnValue& x, const EdnValue& y, PairStack& stack) noexcept {
  const EdnValue* a = &x;
  const EdnValue* b = &y;
  while (a->is(EdnKind::Tagged) && b->is(EdnKind::Tagged)) {
    if (auto c = cmp_text(a->tag(), b->tag()); c != 0) return c;
    a = &a->tagged_value();
    b = &b->tagged_value();
  }
  if (is_leaf_kind(a->kind()) || is_leaf_kind(b->kind())) return cmp_leaf(*a, *b);
  if (a->kind() != b->kind()) {
    return static_cast<int>(a->kind()) <=> static_cast<int>(b->kind());
  }
  if (a->is(EdnKind::Map)) {
    push_pair(a->entries(), b->entries(), stack);
  } else if (a->is_sequence()) {
    push_pair(a->items(), b->items(), stack);
  }
  return std::strong_ordering::equal;
}

// Whether two values agree in everything but their children, which two collections of one kind
// and length push for the caller to compare next; equal tags of tagged values are walked through.
bool eq_head(const EdnValue& x, const EdnValue& y, PairStack& stack) noexcept {
  const EdnValue* a = &x;
  const EdnValue* b = &y;
  while (a->is(EdnKind::Tagged) && b->is(EdnKind::Tagged)) {
    if (a->tag() != b->tag()) return false;
    a = &a->tagged_value();
    b = &b->tagged_value();
  }
  if (is_leaf_kind(a->kind()) || is_leaf_kind(b->kind())) return eq_leaf(*a, *b);
  if (a->kind() != b->kind()) return false;
  if (a->is(EdnKind::Map)) {
    if (a->entries().size() != b->entries().size()) return false;
    push_pair(a->entries(), b->entries(), stack);
  } else if (a->is_sequence()) {
    if (a->items().size() != b->items().size()) return false;
    push_pair(a->items(), b->items(), stack);
  }
  return true;
}

}  // namespace

// ---- Copying and dropping ----------------------------------------------------------------------

void EdnValue::drop() noexcept {
  detail::unref(p_.node->owner);
}

// ---- Joined sequences
// ----------------------------------------------------------------------------

// A Vector whose items borrow their nodes from other blocks: `source_count` values after the items
// hold one reference on each of those blocks for as long as this block lives.
struct ConcatBlock {
  EdnBlock block;
  std::size_t source_count;
  EdnValue* sources;
  SeqNode node;
};

void release_concat(EdnBlock* block) noexcept {
  auto* joined = reinterpret_cast<ConcatBlock*>(block);
  // The items are borrowed (they hold no reference of their own); only the sources are dropped.
  std::destroy_n(joined->sources, joined->source_count);
  joined->block.~EdnBlock();
  ::operator delete(static_cast<void*>(joined));
}

// ---- Builders ----------------------------------------------------------------------------------

EdnValue EdnValue::str(std::string_view text) {
  return EdnValue(EdnKind::Str, make_single_text(text), true);
}
EdnValue EdnValue::keyword(Keyword keyword) {
  return EdnValue(EdnKind::Keyword, make_single<KeywordNode>(std::move(keyword)), true);
}
EdnValue EdnValue::symbol(std::string_view text) {
  return EdnValue(EdnKind::Symbol, make_single_text(text), true);
}
EdnValue EdnValue::list(std::vector<EdnValue> items) {
  return EdnValue(EdnKind::List, make_single_array<SeqNode>(std::move(items)), true);
}
EdnValue EdnValue::vector(std::vector<EdnValue> items) {
  return EdnValue(EdnKind::Vector, make_single_array<SeqNode>(std::move(items)), true);
}
EdnValue EdnValue::concat_items(std::vector<EdnValue> sequences) {
  std::size_t total = 0;
  for (const EdnValue& sequence : sequences)
    total += sequence.items().size();
  void* raw = ::operator new(sizeof(ConcatBlock) + (total + sequences.size()) * sizeof(EdnValue));
  auto* joined = static_cast<ConcatBlock*>(raw);
  new (&joined->block) EdnBlock();
  joined->block.release = &release_concat;
  new (&joined->node) SeqNode{EdnNode{&joined->block}, total};
  EdnValue* out = joined->node.data();
  for (const EdnValue& sequence : sequences) {
    for (const EdnValue& item : sequence.items()) {
      // A bitwise copy that takes no reference: the source kept below covers its node.
      EdnValue* borrowed = new (out++) EdnValue();
      borrowed->kind_ = item.kind_;
      borrowed->p_ = item.p_;
    }
  }
  joined->sources = out;
  joined->source_count = sequences.size();
  std::uninitialized_move(sequences.begin(), sequences.end(), joined->sources);
  return EdnValue(EdnKind::Vector, &joined->node.h, true);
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
std::string_view EdnValue::as_str() const {
  if (!is_text_kind(kind_)) wrong_kind("Str or Symbol");
  return node<TextNode>(p_.node).text();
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
  return kind_ == EdnKind::Symbol && node<TextNode>(p_.node).text() == text;
}

bool EdnValue::is_keyword(std::string_view ns_or_empty, std::string_view name) const noexcept {
  if (kind_ != EdnKind::Keyword) return false;
  const Keyword& k = node<KeywordNode>(p_.node).keyword;
  if (k.name != name) return false;
  return ns_or_empty.empty() ? !k.ns.has_value() : (k.ns && *k.ns == ns_or_empty);
}

std::strong_ordering edn_value_cmp(const EdnValue& a, const EdnValue& b) noexcept {
  if (is_leaf_kind(a.kind()) || is_leaf_kind(b.kind())) return cmp_leaf(a, b);
  PairStack stack;
  const EdnValue* x = &a;
  const EdnValue* y = &b;
  for (;;) {
    if (auto c = cmp_head(*x, *y, stack); c != 0) return c;
    // The next pair of children, or the lengths of the collections they exhaust.
    for (;;) {
      if (stack.empty()) return std::strong_ordering::equal;
      PairFrame& top = stack.top();
      if (!top.a.done()) {
        x = &top.a.take();
        y = &top.b.take();
        break;
      }
      if (top.length_order != 0) {
        return top.length_order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      }
      stack.pop();
    }
  }
}

std::optional<std::strong_ordering> edn_value_partial_cmp(const EdnValue& a,
                                                          const EdnValue& b) noexcept {
  return edn_value_cmp(a, b);
}

bool edn_eq(const EdnValue& a, const EdnValue& b) noexcept {
  if (is_leaf_kind(a.kind()) || is_leaf_kind(b.kind())) return eq_leaf(a, b);
  PairStack stack;
  const EdnValue* x = &a;
  const EdnValue* y = &b;
  for (;;) {
    if (!eq_head(*x, *y, stack)) return false;
    for (;;) {
      if (stack.empty()) return true;
      PairFrame& top = stack.top();
      if (!top.a.done()) {
        x = &top.a.take();
        y = &top.b.take();
        break;
      }
      stack.pop();
    }
  }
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
