#include "tavoro/core/wire_codec.hpp"

#include "edn_nodes.hpp"
#include "edn_walk.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace tavoro::core {

namespace {

// Tag bytes of the value variants.
constexpr std::uint8_t kTagNil = 0x00;
constexpr std::uint8_t kTagBool = 0x10;
constexpr std::uint8_t kTagLong = 0x20;
constexpr std::uint8_t kTagDouble = 0x30;
constexpr std::uint8_t kTagKeyword = 0x61;
constexpr std::uint8_t kTagStr = 0x71;
constexpr std::uint8_t kTagList = 0xa0;
constexpr std::uint8_t kTagVector = 0xa1;
constexpr std::uint8_t kTagMap = 0xa2;
constexpr std::uint8_t kTagSet = 0xa3;
constexpr std::uint8_t kTagTagged = 0xa4;
constexpr std::uint8_t kTagSymbol = 0xa5;

// ---- Encoding ----------------------------------------------------------------------------------

// Writes values in order. Open collections are kept on an explicit stack, so that a value built
// in process encodes whatever its depth (the decoder's limit applies only to reading).
class Encoder {
 public:
  explicit Encoder(WireWriter& w) : w_(w) {}

  void value(const EdnValue& v) {
    const EdnValue* p = &v;
    do {
      head(*p);
      p = next_child();
    } while (p != nullptr);
  }

 private:
  // Writes a scalar whole, or the tag prefixes and header of a collection, whose elements are
  // left on the stack.
  void head(const EdnValue& v) {
    const EdnValue* p = &v;
    while (p->is(EdnKind::Tagged)) {
      w_.write_byte(kTagTagged);
      w_.write_text(p->tag());
      p = &p->tagged_value();
    }
    switch (p->kind()) {
      case EdnKind::Nil:
        w_.write_byte(kTagNil);
        return;
      case EdnKind::Bool:
        w_.write_byte(kTagBool);
        w_.write_byte(p->as_bool() ? 1 : 0);
        return;
      case EdnKind::Long:
        w_.write_byte(kTagLong);
        w_.write_zigzag(p->as_long());
        return;
      case EdnKind::Double:
        w_.write_byte(kTagDouble);
        w_.write_double(p->as_double());
        return;
      case EdnKind::Str:
        w_.write_byte(kTagStr);
        w_.write_text(p->as_str());
        return;
      case EdnKind::Symbol:
        w_.write_byte(kTagSymbol);
        w_.write_text(p->as_symbol());
        return;
      case EdnKind::Keyword:
        w_.write_byte(kTagKeyword);
        keyword(p->as_keyword());
        return;
      case EdnKind::List:
        sequence(kTagList, p->items());
        return;
      case EdnKind::Vector:
        sequence(kTagVector, p->items());
        return;
      case EdnKind::Set:
        sequence(kTagSet, p->items());
        return;
      case EdnKind::Map:
        w_.write_byte(kTagMap);
        w_.write_varint(p->entries().size());
        open(detail::ChildCursor::of(p->entries()));
        return;
      case EdnKind::Tagged:
        return;  // unreachable: the loop above took every tag
    }
  }

  void keyword(const Keyword& k) {
    if (!k.ns) {
      w_.write_text(k.name);
      return;
    }
    // "ns/name", built in a reused buffer: the interner copies what it keeps.
    scratch_.assign(*k.ns).push_back('/');
    scratch_.append(k.name);
    w_.write_text(scratch_);
  }

  void sequence(std::uint8_t tag, std::span<const EdnValue> items) {
    w_.write_byte(tag);
    w_.write_varint(items.size());
    open(detail::ChildCursor::of(items));
  }

  void open(const detail::ChildCursor& children) {
    if (!children.done()) stack_.push(children);
  }

  // The next value to write, or null when the outermost value is complete. Frames on the stack
  // always have a value left: the last one taken closes its frame.
  const EdnValue* next_child() noexcept {
    if (stack_.empty()) return nullptr;
    detail::ChildCursor& top = stack_.top();
    const EdnValue* next = &top.take();
    if (top.done()) stack_.pop();
    return next;
  }

  WireWriter& w_;
  std::string scratch_;
  detail::FrameStack<detail::ChildCursor> stack_;
};

// ---- Decoding ----------------------------------------------------------------------------------

// Decodes into caller-provided slots and keeps the first error aside, so that the recursion
// passes a bool up instead of moving result objects through every level.
//
// Every node of the result goes into one arena, and values inside nodes borrow the arena; only
// the finished root holds a reference on it. A collection's node is allocated when its count has
// been read, which is safe because the count is first checked against the input that is left:
// every element takes at least one byte, so all the nodes open at once never take more slots than
// the input has bytes.
class Decoder {
 public:
  Decoder(WireReader& r, WireTextTable& table, detail::EdnArena* arena)
      : r_(r), table_(table), arena_(arena) {}

  // `depth`: the number of collections and tagged values around the value.
  bool value(EdnValue& out, std::size_t depth) {
    auto tag = r_.read_byte();
    if (!tag) return fail(tag.error());
    switch (*tag) {
      case kTagNil:
        out = EdnValue::nil();
        return true;
      case kTagBool:
        return boolean(out);
      case kTagLong:
        return long_value(out);
      case kTagDouble:
        return double_value(out);
      case kTagKeyword:
        return keyword(out);
      case kTagStr:
        return text(EdnKind::Str, out);
      case kTagSymbol:
        return text(EdnKind::Symbol, out);
      case kTagList:
        return enter(depth) && sequence(EdnKind::List, out, depth + 1);
      case kTagVector:
        return enter(depth) && sequence(EdnKind::Vector, out, depth + 1);
      case kTagSet:
        return enter(depth) && sequence(EdnKind::Set, out, depth + 1);
      case kTagMap:
        return enter(depth) && map(out, depth + 1);
      case kTagTagged:
        return enter(depth) && tagged(out, depth + 1);
      default:
        return fail(WireError::unknown_tag(*tag));
    }
  }

  [[nodiscard]] const WireError& error() const noexcept { return error_; }

 private:
  bool fail(const WireError& e) noexcept {
    error_ = e;
    return false;
  }

  // A collection or tagged value about to be read below `depth` enclosing levels.
  bool enter(std::size_t depth) noexcept {
    return depth < kWireMaxDepth || fail(WireError::nesting_too_deep());
  }

  bool boolean(EdnValue& out) {
    auto b = r_.read_byte();
    if (!b) return fail(b.error());
    out = EdnValue::boolean(*b != 0);
    return true;
  }

  bool long_value(EdnValue& out) {
    auto n = r_.read_zigzag();
    if (!n) return fail(n.error());
    out = EdnValue::long_value(*n);
    return true;
  }

  bool double_value(EdnValue& out) {
    auto d = r_.read_double();
    if (!d) return fail(d.error());
    out = EdnValue::double_value(*d);
    return true;
  }

  // The arena node of table entry `i`, made on first use: repeats of a text share one node.
  template <class Make>
  const detail::EdnNode* cached(std::vector<const detail::EdnNode*>& cache, std::size_t i,
                                Make make) {
    if (cache.size() <= i) cache.resize(table_.size(), nullptr);
    if (cache[i] == nullptr) cache[i] = make();
    return cache[i];
  }

  bool keyword(EdnValue& out) {
    auto i = r_.read_text_index(table_);
    if (!i) return fail(i.error());
    const auto* node =
        cached(keywords_, *i, [&] { return &arena_->make_keyword(table_.keyword(*i))->h; });
    out = detail::EdnBuilder::borrowed(EdnKind::Keyword, node);
    return true;
  }

  bool text(EdnKind kind, EdnValue& out) {
    auto i = r_.read_text_index(table_);
    if (!i) return fail(i.error());
    const auto* node = cached(texts_, *i, [&] { return &arena_->make_text(table_.text(*i))->h; });
    out = detail::EdnBuilder::borrowed(kind, node);
    return true;
  }

  // Input bytes not yet spoken for: what remains, less one byte for each element that the open
  // collections have still to read after the current value.
  [[nodiscard]] std::uint64_t unowed() const noexcept {
    const std::uint64_t left = r_.remaining();
    return left > owed_ ? left - owed_ : 0;
  }

  // A collection announcing more elements than the unowed input could hold dooms the decode: it,
  // or a collection around it, must run out of input. Its elements are still read one by one, so
  // that the error reported is the first one that reading in order meets, but they are not kept,
  // and the forged count never sizes an allocation. Should the collection itself complete, a
  // placeholder stands in for it until the failure that must follow.
  bool doomed(std::uint64_t count, std::uint64_t values_each, EdnValue& out, std::size_t depth) {
    for (std::uint64_t i = 0; i < count; ++i) {
      for (std::uint64_t j = 0; j < values_each; ++j) {
        EdnValue discarded;
        if (!value(discarded, depth)) return false;
      }
    }
    out = EdnValue();
    return true;
  }

  bool sequence(EdnKind kind, EdnValue& out, std::size_t depth) {
    auto count = r_.read_varint();
    if (!count) return fail(count.error());
    if (*count > unowed()) return doomed(*count, 1, out, depth);
    // Elements are decoded straight into their final place: arena memory never moves.
    detail::SeqNode* node = arena_->make_seq(static_cast<std::size_t>(*count));
    EdnValue* items = node->data();
    const std::uint64_t outer = owed_;
    for (std::uint64_t i = 0; i < *count; ++i) {
      owed_ = outer + (*count - i - 1);
      if (!value(items[i], depth)) return false;
    }
    owed_ = outer;
    if (kind == EdnKind::Set) {
      EdnValue* end = items + node->size;
      std::sort(items, end,
                [](const EdnValue& a, const EdnValue& b) { return edn_value_cmp(a, b) < 0; });
      node->size = static_cast<std::size_t>(std::unique(items, end, edn_eq) - items);
    }
    out = detail::EdnBuilder::borrowed(kind, &node->h);
    return true;
  }

  bool map(EdnValue& out, std::size_t depth) {
    auto count = r_.read_varint();
    if (!count) return fail(count.error());
    if (*count > unowed() / 2) return doomed(*count, 2, out, depth);
    detail::MapNode* node = arena_->make_map(static_cast<std::size_t>(*count));
    EdnEntry* entries = node->data();
    const std::uint64_t outer = owed_;
    for (std::uint64_t i = 0; i < *count; ++i) {
      // Each later entry owes two values; the key owes its own value too.
      const std::uint64_t after_value = outer + 2 * (*count - i - 1);
      owed_ = after_value + 1;
      if (!value(entries[i].first, depth)) return false;
      owed_ = after_value;
      if (!value(entries[i].second, depth)) return false;
    }
    owed_ = outer;
    std::stable_sort(entries, entries + node->size, [](const EdnEntry& a, const EdnEntry& b) {
      return edn_value_cmp(a.first, b.first) < 0;
    });
    out = detail::EdnBuilder::borrowed(EdnKind::Map, &node->h);
    return true;
  }

  bool tagged(EdnValue& out, std::size_t depth) {
    auto tag = r_.read_text(table_);
    if (!tag) return fail(tag.error());
    EdnValue inner;
    if (!value(inner, depth)) return false;
    out = detail::EdnBuilder::borrowed(
        EdnKind::Tagged, &arena_->make_tagged(std::string(*tag), std::move(inner))->h);
    return true;
  }

  WireReader& r_;
  WireTextTable& table_;
  detail::EdnArena* arena_;
  WireError error_;
  // Input bytes that the open collections' later elements still need after the value being read.
  std::uint64_t owed_ = 0;
  // Arena nodes of the table's texts and keywords, by table index.
  std::vector<const detail::EdnNode*> texts_;
  std::vector<const detail::EdnNode*> keywords_;
};

// The first arena chunk: enough for a value whose nodes take a few times its encoded size, so
// most values fit in one chunk.
std::size_t first_chunk_for(std::size_t input_bytes) noexcept {
  constexpr std::size_t kMin = 256;
  constexpr std::size_t kMax = std::size_t{4} << 20;
  return std::clamp(input_bytes * 4, kMin, kMax);
}

}  // namespace

void encode_wire_value(WireWriter& writer, const EdnValue& value) {
  Encoder(writer).value(value);
}

std::vector<std::uint8_t> encode_wire(const EdnValue& value) {
  WireWriter writer;
  encode_wire_value(writer, value);
  return writer.take();
}

std::expected<EdnValue, WireError> decode_wire_value(WireReader& reader, WireTextTable& table) {
  auto* arena = detail::EdnArena::create(first_chunk_for(reader.remaining()));
  EdnValue out;
  Decoder decoder(reader, table, arena);
  if (!decoder.value(out, 0)) {
    out = EdnValue();
    detail::unref(arena);
    return std::unexpected(decoder.error());
  }
  if (out.kind() >= EdnKind::Str) {
    return detail::EdnBuilder::adopt(std::move(out));  // the root takes the arena's reference
  }
  detail::unref(arena);
  return out;
}

std::expected<EdnValue, WireError> decode_wire(std::span<const std::uint8_t> bytes) {
  WireReader reader(bytes);
  WireTextTable table;
  auto value = decode_wire_value(reader, table);
  if (!value) return value;
  if (auto end = reader.expect_end(); !end) return std::unexpected(end.error());
  return value;
}

}  // namespace tavoro::core
