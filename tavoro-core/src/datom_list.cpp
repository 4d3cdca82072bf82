/*
 * Decodes a counted list of datoms from wire bytes, all or nothing. decode_wire_datoms reads the
 * count, then read_datom takes each datom's fields through one ListReader. Its WireReader is the
 * single cursor for both the plain fields and the value, so reads must follow the wire order.
 * Strings and keywords arrive as indexes into a text table that grows during reading. A failed
 * read returns its WireError up through the callers at once, dropping the datoms decoded so far.
 */
#include "tavoro/core/datom_list.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "tavoro/core/wire_primitives.hpp"

namespace tavoro::core {

namespace {

template <class T>
using Result = std::expected<T, WireError>;

// Tags of typed datom values.
enum Tag : std::uint8_t {
  kBool = 0x10,
  kLong = 0x20,
  kDouble = 0x30,
  kInstant = 0x40,
  kUuid = 0x50,
  kKeyword = 0x61,
  kStr = 0x71,
  kBytes = 0x81,
  kRef = 0x90,
  kSealed = 0xa6,
};

// The state of one list: its text table, plus per table entry the shared buffer handed to
// string values and the id its keyword was given, so that a repeated text is copied and looked
// up once. Keywords new to the interner get the ids intern_keyword would give them, but enter
// the interner only when the whole list has decoded: a failed decode leaves it unchanged.
class ListReader {
 public:
  ListReader(std::span<const std::uint8_t> bytes, KeywordInterner& interner)
      : reader_(bytes), interner_(interner) {}

  WireReader& reader() { return reader_; }
  Result<DatomValue> read_value();
  // Enters the keywords new to the interner, in order of first appearance.
  void commit_keywords();

 private:
  Result<DatomValue> read_str();
  Result<DatomValue> read_keyword();
  Result<DatomValue> read_bytes();
  Result<DatomValue> read_sealed();
  Result<DatomValue> read_uuid();
  std::uint64_t keyword_id_of(const Keyword& keyword);
  // Reading a text index can add an entry to the table, so this must run after that read and
  // before the caches are indexed. Resizing keeps the slots already filled and leaves new ones
  // empty, meaning not looked up yet.
  void grow_caches() {
    texts_.resize(table_.size());
    keyword_ids_.resize(table_.size());
  }

  WireReader reader_;
  KeywordInterner& interner_;
  WireTextTable table_;
  std::vector<std::optional<SharedBytes>> texts_;
  std::vector<std::optional<std::uint64_t>> keyword_ids_;
  // Finds the provisional id of a keyword seen earlier in this list. The vector below holds the
  // same keywords by first appearance, and a keyword's position there fixes its id, so both must
  // be extended together.
  std::map<Keyword, std::uint64_t> pending_;
  std::vector<Keyword> pending_order_;
};

// Passes a read error through unchanged and calls make only on a value that was read.
template <class T, class F>
Result<DatomValue> map_value(Result<T> raw, F make) {
  if (!raw) return std::unexpected(raw.error());
  return make(*raw);
}

Result<DatomValue> ListReader::read_value() {
  auto tag = reader_.read_byte();
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case kBool:
      // Any nonzero byte counts as true and is stored as the same boolean.
      return map_value(reader_.read_byte(),
                       [](std::uint64_t b) { return DatomValue::boolean(b != 0); });
    case kLong: {
      auto n = reader_.read_zigzag();
      if (!n) return std::unexpected(n.error());
      return DatomValue::long_value(*n);
    }
    case kInstant: {
      auto n = reader_.read_zigzag();
      if (!n) return std::unexpected(n.error());
      return DatomValue::instant(*n);
    }
    case kDouble: {
      auto d = reader_.read_double();
      if (!d) return std::unexpected(d.error());
      return DatomValue::double_value(*d);
    }
    case kUuid:
      return read_uuid();
    case kKeyword:
      return read_keyword();
    case kStr:
      return read_str();
    case kBytes:
      return read_bytes();
    case kRef:
      return map_value(reader_.read_varint(),
                       [](std::uint64_t id) { return DatomValue::ref(EntityId{id}); });
    case kSealed:
      return read_sealed();
    default:
      return std::unexpected(WireError::unknown_tag(*tag));
  }
}

// The high 64 bits come first on the wire, then the low 64 bits.
Result<DatomValue> ListReader::read_uuid() {
  auto hi = reader_.read_fixed(8);
  if (!hi) return std::unexpected(hi.error());
  auto lo = reader_.read_fixed(8);
  if (!lo) return std::unexpected(lo.error());
  return DatomValue::uuid({*hi, *lo});
}

Result<DatomValue> ListReader::read_str() {
  auto index = reader_.read_text_index(table_);
  if (!index) return std::unexpected(index.error());
  grow_caches();
  auto& text = texts_[*index];
  // The first use of a table entry fills its slot; later uses of the same index take the buffer
  // from there.
  if (!text) text = SharedBytes(table_.text(*index));
  return DatomValue::str(*text);
}

Result<DatomValue> ListReader::read_keyword() {
  auto index = reader_.read_text_index(table_);
  if (!index) return std::unexpected(index.error());
  grow_caches();
  auto& id = keyword_ids_[*index];
  if (!id) id = keyword_id_of(table_.keyword(*index));
  return DatomValue::keyword(*id);
}

// Looks in the interner first, then among this list's new keywords, and only then assigns an id.
// The interner is not changed here.
std::uint64_t ListReader::keyword_id_of(const Keyword& keyword) {
  if (auto it = interner_.by_keyword.find(keyword); it != interner_.by_keyword.end()) {
    return it->second;
  }
  // A keyword stands in two table entries when a writer repeats its text instead of
  // referring to the first one.
  if (auto it = pending_.find(keyword); it != pending_.end()) return it->second;
  // With next at 40 and two keywords pending, the third gets 42. This holds only while nothing
  // else adds to the interner during the decode.
  const std::uint64_t id = interner_.next + pending_order_.size();
  pending_.emplace(keyword, id);
  pending_order_.push_back(keyword);
  return id;
}

void ListReader::commit_keywords() {
  // Walk the vector, not the map: the map is sorted by keyword, and interning in that order would
  // give ids that differ from those already stored in the decoded values.
  for (const Keyword& keyword : pending_order_)
    intern_keyword(interner_, keyword);
}

Result<DatomValue> ListReader::read_bytes() {
  auto length = reader_.read_varint();
  if (!length) return std::unexpected(length.error());
  auto bytes = reader_.read_bytes(*length);
  if (!bytes) return std::unexpected(bytes.error());
  return DatomValue::bytes(SharedBytes(*bytes));
}

Result<DatomValue> ListReader::read_sealed() {
  auto cls = reader_.read_fixed(8);
  if (!cls) return std::unexpected(cls.error());
  auto epoch = reader_.read_fixed(4);
  if (!epoch) return std::unexpected(epoch.error());
  auto code = reader_.read_byte();
  if (!code) return std::unexpected(code.error());
  // The type code is checked before the body is read, so an unknown code is reported as an invalid
  // field even when the body is also cut short.
  const auto vtype = value_type_from_code(*code);
  if (!vtype) return std::unexpected(WireError::invalid_field("value type"));
  auto length = reader_.read_varint();
  if (!length) return std::unexpected(length.error());
  auto body = reader_.read_bytes(*length);
  if (!body) return std::unexpected(body.error());
  return DatomValue::sealed(
      Sealed{EntityId{*cls}, static_cast<std::uint32_t>(*epoch), *vtype, SharedBytes(*body)});
}

// On the wire the transaction and the added flag come before the value, unlike the member order of
// Datom, so the value is read last and the fields are put in place at the end.
Result<Datom> read_datom(ListReader& list) {
  WireReader& r = list.reader();
  Datom d;
  auto e = r.read_varint();
  if (!e) return std::unexpected(e.error());
  auto a = r.read_varint();
  if (!a) return std::unexpected(a.error());
  auto tx = r.read_varint();
  if (!tx) return std::unexpected(tx.error());
  auto added = r.read_byte();
  if (!added) return std::unexpected(added.error());
  auto v = list.read_value();
  if (!v) return std::unexpected(v.error());
  return Datom{EntityId{*e}, EntityId{*a}, std::move(*v), EntityId{*tx}, *added != 0};
}

}  // namespace

std::expected<std::vector<Datom>, WireError> decode_wire_datoms(std::span<const std::uint8_t> bytes,
                                                                KeywordInterner& interner) {
  ListReader list(bytes, interner);
  auto count = list.reader().read_varint();
  if (!count) return std::unexpected(count.error());
  std::vector<Datom> out;
  // A forged count must not size the allocation.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, kDatomListReserveCap)));
  // The loop trusts the count only as an upper bound: when the input ends early, the next read
  // fails and ends the decode.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto d = read_datom(list);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  // Bytes left after the last datom make the whole list invalid. This check has to come before the
  // commit, or a rejected list would leave its keywords in the interner.
  if (auto end = list.reader().expect_end(); !end) return std::unexpected(end.error());
  list.commit_keywords();
  return out;
}

}  // namespace tavoro::core
