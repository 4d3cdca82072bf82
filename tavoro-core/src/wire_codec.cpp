#include "tavoro/core/wire_codec.hpp"

#include <algorithm>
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

// A count read from input only bounds how much storage is set aside up front: never more than
// this many elements, so a forged count cannot force a large allocation.
constexpr std::uint64_t kMaxReserve = 4096;

// ---- Encoding ----------------------------------------------------------------------------------

class Encoder {
 public:
  explicit Encoder(WireWriter& w) : w_(w) {}

  void value(const EdnValue& v) {
    // Tagged chains are walked in a loop: only collections recurse.
    const EdnValue* p = &v;
    while (p->is(EdnKind::Tagged)) {
      w_.write_byte(kTagTagged);
      w_.write_text(p->tag());
      p = &p->tagged_value();
    }
    untagged(*p);
  }

 private:
  void untagged(const EdnValue& v) {
    switch (v.kind()) {
      case EdnKind::Nil:
        w_.write_byte(kTagNil);
        return;
      case EdnKind::Bool:
        w_.write_byte(kTagBool);
        w_.write_byte(v.as_bool() ? 1 : 0);
        return;
      case EdnKind::Long:
        w_.write_byte(kTagLong);
        w_.write_zigzag(v.as_long());
        return;
      case EdnKind::Double:
        w_.write_byte(kTagDouble);
        w_.write_double(v.as_double());
        return;
      case EdnKind::Str:
        w_.write_byte(kTagStr);
        w_.write_text(v.as_str());
        return;
      case EdnKind::Symbol:
        w_.write_byte(kTagSymbol);
        w_.write_text(v.as_symbol());
        return;
      case EdnKind::Keyword:
        w_.write_byte(kTagKeyword);
        keyword(v.as_keyword());
        return;
      case EdnKind::List:
        sequence(kTagList, v.items());
        return;
      case EdnKind::Vector:
        sequence(kTagVector, v.items());
        return;
      case EdnKind::Set:
        sequence(kTagSet, v.items());
        return;
      case EdnKind::Map:
        map(v.entries());
        return;
      case EdnKind::Tagged:
        value(v);
        return;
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

  void sequence(std::uint8_t tag, const std::vector<EdnValue>& items) {
    w_.write_byte(tag);
    w_.write_varint(items.size());
    for (const EdnValue& item : items)
      value(item);
  }

  void map(const std::vector<EdnEntry>& entries) {
    w_.write_byte(kTagMap);
    w_.write_varint(entries.size());
    for (const auto& [k, v] : entries) {
      value(k);
      value(v);
    }
  }

  WireWriter& w_;
  std::string scratch_;
};

// ---- Decoding ----------------------------------------------------------------------------------

// Decodes into caller-provided slots and keeps the first error aside, so that the recursion
// passes a bool up instead of moving result objects through every level.
class Decoder {
 public:
  Decoder(WireReader& r, WireTextTable& table) : r_(r), table_(table) {}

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
      case kTagSymbol:
        return text(*tag, out);
      case kTagList:
      case kTagVector:
      case kTagSet:
        return enter(depth) && sequence(*tag, out, depth + 1);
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

  bool keyword(EdnValue& out) {
    auto i = r_.read_text_index(table_);
    if (!i) return fail(i.error());
    out = EdnValue::keyword(table_.keyword(*i));
    return true;
  }

  bool text(std::uint8_t tag, EdnValue& out) {
    auto i = r_.read_text_index(table_);
    if (!i) return fail(i.error());
    out = tag == kTagStr ? EdnValue::str(table_.text(*i)) : EdnValue::symbol(table_.text(*i));
    return true;
  }

  // Storage to set aside for `count` elements of at least `min_bytes` bytes each.
  std::size_t reserve_for(std::uint64_t count, std::size_t min_bytes) const noexcept {
    return static_cast<std::size_t>(
        std::min({count, kMaxReserve, std::uint64_t{r_.remaining() / min_bytes}}));
  }

  bool sequence(std::uint8_t tag, EdnValue& out, std::size_t depth) {
    auto count = r_.read_varint();
    if (!count) return fail(count.error());
    std::vector<EdnValue> items;
    items.reserve(reserve_for(*count, 1));
    for (std::uint64_t i = 0; i < *count; ++i) {
      if (!value(items.emplace_back(), depth)) return false;
    }
    if (tag == kTagList) {
      out = EdnValue::list(std::move(items));
    } else if (tag == kTagVector) {
      out = EdnValue::vector(std::move(items));
    } else {
      out = canonical_set(std::move(items));
    }
    return true;
  }

  bool map(EdnValue& out, std::size_t depth) {
    auto count = r_.read_varint();
    if (!count) return fail(count.error());
    std::vector<EdnEntry> entries;
    entries.reserve(reserve_for(*count, 2));
    for (std::uint64_t i = 0; i < *count; ++i) {
      EdnEntry& e = entries.emplace_back();
      if (!value(e.first, depth) || !value(e.second, depth)) return false;
    }
    out = canonical_map(std::move(entries));
    return true;
  }

  bool tagged(EdnValue& out, std::size_t depth) {
    auto tag = r_.read_text(table_);
    if (!tag) return fail(tag.error());
    EdnValue inner;
    if (!value(inner, depth)) return false;
    out = EdnValue::tagged(**tag, std::move(inner));
    return true;
  }

  WireReader& r_;
  WireTextTable& table_;
  WireError error_;
};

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
  Decoder decoder(reader, table);
  EdnValue out;
  if (!decoder.value(out, 0)) return std::unexpected(decoder.error());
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
