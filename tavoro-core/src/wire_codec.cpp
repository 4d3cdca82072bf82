#include "tavoro/core/wire_codec.hpp"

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

// A count read from input only bounds how much storage is set aside up front: never more than
// this many elements, so a forged count cannot force a large allocation.
constexpr std::uint64_t kMaxReserve = 4096;
constexpr std::uint64_t kMaxOwed = std::numeric_limits<std::uint64_t>::max();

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

  // Storage to set aside for `count` elements of at least `min_bytes` input bytes each. Besides
  // the fixed cap, the input left over once the enclosing collections' later elements are paid
  // for bounds it: collections nested in each other share those bytes, so without this a few
  // kilobytes of forged counts could set aside the cap at every one of the 512 levels.
  std::size_t reserve_for(std::uint64_t count, std::size_t min_bytes) const noexcept {
    const std::uint64_t left = r_.remaining();
    const std::uint64_t free = left > owed_ ? left - owed_ : 0;
    return static_cast<std::size_t>(std::min({count, kMaxReserve, free / min_bytes}));
  }

  // Input bytes that must follow the value about to be read, when `outer` are owed around this
  // collection and `later` more values of it come after this one. Saturates: a forged count may
  // announce more than any input holds.
  static std::uint64_t owed(std::uint64_t outer, std::uint64_t later) noexcept {
    return later > kMaxOwed - outer ? kMaxOwed : outer + later;
  }

  bool sequence(std::uint8_t tag, EdnValue& out, std::size_t depth) {
    auto count = r_.read_varint();
    if (!count) return fail(count.error());
    std::vector<EdnValue> items;
    items.reserve(reserve_for(*count, 1));
    const std::uint64_t outer = owed_;
    for (std::uint64_t i = 0; i < *count; ++i) {
      owed_ = owed(outer, *count - i - 1);
      if (!value(items.emplace_back(), depth)) return false;
    }
    owed_ = outer;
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
    const std::uint64_t outer = owed_;
    for (std::uint64_t i = 0; i < *count; ++i) {
      // Each later entry owes two values; the key owes its own value too.
      const std::uint64_t later = *count - i - 1;
      const std::uint64_t after_value =
          owed(outer, later > UINT64_MAX / 2 ? UINT64_MAX : 2 * later);
      EdnEntry& e = entries.emplace_back();
      owed_ = owed(after_value, 1);
      if (!value(e.first, depth)) return false;
      owed_ = after_value;
      if (!value(e.second, depth)) return false;
    }
    owed_ = outer;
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
  // Input bytes that the open collections' later elements still need after the value being read.
  std::uint64_t owed_ = 0;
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
