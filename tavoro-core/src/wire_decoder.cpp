// The decoder of the binary wire form.
#include "tavoro/core/wire_codec.hpp"

#include "edn_nodes.hpp"
#include "edn_walk.hpp"
#include "wire_tags.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

// Threaded dispatch takes the labels-as-values extension of GCC and Clang; elsewhere, or when
// TAVORO_WIRE_PORTABLE_DISPATCH is defined, the same handlers are reached through a switch.
#if !defined(TAVORO_WIRE_PORTABLE_DISPATCH) && (defined(__GNUC__) || defined(__clang__))
#define TAVORO_WIRE_THREADED_DISPATCH 1
#else
#define TAVORO_WIRE_THREADED_DISPATCH 0
#endif

namespace tavoro::core {
namespace {

using namespace wire_tags;

// Decodes without recursion: the collections and tagged values being read are frames on an
// explicit stack, and each value read goes straight into the slot its frame points at. Reading
// is done on raw pointers; the rare long forms (varints past the fast paths, new texts) go
// through a WireReader over the rest of the input, so that they fail exactly as it does. The
// first error is kept aside and reading stops there.
//
// The slots of the innermost list, vector or set are filled by one tight loop that keeps its
// place in registers and touches the frame stack only when a collection opens or closes; map
// entries and tagged values are read one value at a time.
//
// Every node of the result goes into one arena, and values inside nodes borrow the arena; only
// the finished root holds a reference on it. A collection's node is allocated when its count has
// been read, which is safe because the count is first checked against the input that is left:
// every element takes at least one byte, so all the nodes open at once never take more slots than
// the input has bytes.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> input, WireTextTable& table, detail::EdnArena* arena)
      : p_(input.data()),
        end_(input.data() + input.size()),
        table_(table),
        arena_(arena),
        base_(table.size()),
        texts_(table.size()) {}

  // Reads one value into `out` (a Nil that holds no reference).
  bool run(EdnValue& out);

  // Where reading stopped: after the value, or at the failure.
  [[nodiscard]] const std::uint8_t* position() const noexcept { return p_; }
  [[nodiscard]] const WireError& error() const noexcept { return error_; }

 private:
  // What a frame is, and so how it moves to its next slot. The first three fill runs of slots
  // (all the slots of a list, vector or set, the root's one slot); the others read one value at
  // a time.
  enum class Step : std::uint8_t {
    Items,    // a list or vector
    Set,      // a set: items, sorted when complete
    Root,     // the slot of the result
    Entries,  // a map: keys and values in turn
    Tagged,   // the one value of a tagged value
    Doomed,   // a collection whose count cannot fit the input: its values are read and dropped
  };
  static bool fills_runs(Step step) noexcept { return step <= Step::Root; }

  // An open collection or tagged value.
  struct Frame {
    // Runs: while a nested value is open, the slot it goes into. Entries: the slot being read.
    EdnValue* slot;
    EdnValue* end;        // runs: one past the last slot
    std::uint64_t left;   // one value at a time: values still to read, the current one included
    std::uint64_t outer;  // input bytes owed around this frame when it opened
    void* node;           // SeqNode or MapNode; null for the others
    std::string_view tag;
    EdnValue scratch;  // the tagged value's inner value, or a doomed frame's discarded ones
    EdnKind kind;
    Step step;

    // Where the value being read goes, for frames that read one value at a time. Tagged and
    // doomed frames read into their own scratch value, found afresh each time because the frame
    // stack may move as it grows.
    EdnValue* target() noexcept { return step == Step::Entries ? slot : &scratch; }
  };

  // The input is read through a local cursor that the hot paths pass along and return, so that it
  // stays in a register; null stands for failure, whose error and position are kept aside.
  using Cursor = const std::uint8_t*;

  Cursor fail(const WireError& e, Cursor at) noexcept {
    error_ = e;
    p_ = at;
    return nullptr;
  }

  // Values are placed into slots that hold no reference (fresh arena slots, scratch values,
  // the root), so the old value needs no release.
  static void put(EdnValue* slot, EdnValue v) noexcept { std::construct_at(slot, std::move(v)); }

  // A varint of up to eight bytes read in place from one word, without a branch on its length;
  // longer ones and the last few bytes of the input go through the reader.
  [[gnu::always_inline]] Cursor varint(Cursor p, std::uint64_t& v) noexcept {
    if (end_ - p >= 8) [[likely]] {
      if (const int len = read_varint_word(p, v); len != 0) [[likely]]
        return p + len;
    }
    return varint_slow(p, v);
  }

  // A varint expected to take one or two bytes (text ids: the first 16,383 texts of a payload).
  // Its length comes from the first byte's high bit alone, without a branch, which keeps the
  // chain from one value to the next short; longer ones go the general way.
  [[gnu::always_inline]] Cursor short_varint(Cursor p, std::uint64_t& v) noexcept {
    if (end_ - p >= 2) [[likely]] {
      const std::uint32_t b0 = p[0];
      const std::uint32_t b1 = p[1];
      if ((b0 & b1 & 0x80u) == 0) [[likely]] {
        const std::uint32_t more = b0 >> 7;
        v = (b0 & 0x7fu) | ((b1 << 7) & (0u - more) & 0x3f80u);
        return p + 1 + more;
      }
    }
    return varint(p, v);
  }

  [[gnu::noinline]] Cursor varint_slow(Cursor p, std::uint64_t& v) noexcept {
    WireReader r({p, end_});
    auto read = r.read_varint();
    if (!read) return fail(read.error(), p);
    v = *read;
    return r.rest().data();
  }

  // A text's table index: the id is read in place, a new text through the reader.
  [[gnu::always_inline]] Cursor text_index(Cursor p, std::size_t& index) {
    std::uint64_t id;
    const Cursor next = short_varint(p, id);
    if (next == nullptr) return nullptr;
    // Id 0 introduces a new text; ids from 1 name the table's entries.
    const std::uint64_t i = id - 1;
    if (i >= texts_) [[unlikely]] {
      if (id == 0) return new_text_index(p, index);
      return fail(WireError::invalid_intern_ref(id), next);
    }
    index = static_cast<std::size_t>(i);
    return next;
  }

  // A text given in full, its id at `start`: read through the reader, which adds it to the table.
  [[gnu::noinline]] Cursor new_text_index(Cursor start, std::size_t& index) {
    WireReader r({start, end_});
    auto read = r.read_text_index(table_);
    if (!read) return fail(read.error(), start);
    index = *read;
    nodes_.emplace_back();
    ++texts_;
    return r.rest().data();
  }

  // The arena nodes of table entry `index`, made on first use: repeats of a text share one node.
  struct Nodes {
    const detail::EdnNode* text = nullptr;
    const detail::EdnNode* keyword = nullptr;
  };

  // Entries added by this value are found by position; entries of earlier values of the same
  // payload are looked up, so that setting up a decode never costs the size of the table (a
  // payload of many small values would otherwise cost the square of its texts).
  [[gnu::always_inline]] Nodes& nodes(std::size_t index) {
    if (index >= base_) [[likely]]
      return nodes_[index - base_];
    return earlier_nodes_[index];
  }

  [[gnu::always_inline]] Cursor text(Cursor p, EdnKind kind, EdnValue* slot) {
    std::size_t i;
    p = text_index(p, i);
    if (p == nullptr) return nullptr;
    Nodes& n = nodes(i);
    if (n.text == nullptr) n.text = &arena_->make_text(table_.text(i))->h;
    put(slot, detail::EdnBuilder::borrowed(kind, n.text));
    return p;
  }

  [[gnu::always_inline]] Cursor keyword(Cursor p, EdnValue* slot) {
    std::size_t i;
    p = text_index(p, i);
    if (p == nullptr) return nullptr;
    Nodes& n = nodes(i);
    if (n.keyword == nullptr) n.keyword = &arena_->make_keyword(table_.keyword(i))->h;
    put(slot, detail::EdnBuilder::borrowed(EdnKind::Keyword, n.keyword));
    return p;
  }

  // Input bytes that the open frames still need after the value being read into `slot`.
  [[nodiscard]] std::uint64_t owed(const EdnValue* slot) const noexcept {
    const Frame& f = *top_;
    if (fills_runs(f.step)) [[likely]]
      return f.outer + static_cast<std::uint64_t>(f.end - slot - 1);
    if (f.step == Step::Doomed) return f.outer;
    return f.outer + (f.left - 1);
  }

  // Pushes a frame. REQUIRES: room for it (make_room).
  [[gnu::always_inline]] Frame& push(EdnKind kind, Step step, std::uint64_t outer) {
    Frame& f = *++top_;
    f.kind = kind;
    f.step = step;
    f.outer = outer;
    f.node = nullptr;
    return f;
  }

  // Makes sure one more frame can be pushed, before a collection's count is read: fails when
  // that frame would nest deeper than the limit. Growing moves the frames, so a run that is a
  // frame's own scratch value is found again.
  [[gnu::always_inline]] bool make_room(Cursor p, EdnValue*& slot, EdnValue*& end) {
    if (top_ + 1 != frames_limit_) [[likely]]
      return true;
    if (!grow_frames(p)) return false;
    if (!fills_runs(top_->step)) {
      slot = top_->target();
      end = slot + 1;
    }
    return true;
  }
  [[gnu::noinline]] bool grow_frames(Cursor p);

  // Opens the collection or tagged value whose tag byte has been read, its value to go into
  // `slot` of the current run [slot, end). On success [slot, end) is the run to fill next: the
  // new frame's slots, or the rest of the current run when the collection was empty and has
  // been placed already.
  [[gnu::always_inline]] Cursor open(Cursor p, EdnKind kind, EdnValue*& slot, EdnValue*& end);
  // The rarer openings, each pushing a frame that reads one value at a time.
  [[gnu::noinline]] Cursor open_tagged(Cursor p, const EdnValue* slot);
  [[gnu::noinline]] void open_doomed(EdnKind kind, std::uint64_t count, std::uint64_t outer);
  [[gnu::noinline]] void open_map(std::uint64_t count, std::uint64_t outer);
  // The value of a complete frame other than a list or vector (which sort, or build a node).
  [[gnu::noinline]] EdnValue close_other(Frame& f);

  const std::uint8_t* p_;  // where reading stopped; the cursor's start before
  const std::uint8_t* end_;
  WireTextTable& table_;
  detail::EdnArena* arena_;
  WireError error_;
  // Frames up to top_ are open, the first being the root's. Later ones are kept for reuse.
  std::vector<Frame> frames_;
  Frame* top_ = nullptr;
  // One past the last frame that may be pushed without growing or passing the nesting limit.
  Frame* frames_limit_ = nullptr;
  // The table's size when this value began: entries from here on were added by this value.
  std::size_t base_;
  // By table index minus base_: one per entry added by this value.
  std::vector<Nodes> nodes_;
  // Entries before base_ that this value has used.
  std::unordered_map<std::size_t, Nodes> earlier_nodes_;
  std::uint64_t texts_;  // the table's size
};

// The dispatch code of each tag byte: the kind it stands for plus one, 0 for bytes that are no
// tag. A dense code lets the decoder's dispatch be one table jump.
constexpr std::array<std::uint8_t, 256> kTagCodes = [] {
  std::array<std::uint8_t, 256> codes{};
  const std::pair<std::uint8_t, EdnKind> tags[] = {
      {kTagNil, EdnKind::Nil},       {kTagBool, EdnKind::Bool},       {kTagLong, EdnKind::Long},
      {kTagDouble, EdnKind::Double}, {kTagKeyword, EdnKind::Keyword}, {kTagStr, EdnKind::Str},
      {kTagList, EdnKind::List},     {kTagVector, EdnKind::Vector},   {kTagMap, EdnKind::Map},
      {kTagSet, EdnKind::Set},       {kTagTagged, EdnKind::Tagged},   {kTagSymbol, EdnKind::Symbol},
  };
  for (const auto& [tag, kind] : tags)
    codes[tag] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  return codes;
}();

bool Decoder::grow_frames(Cursor p) {
  const std::size_t depth = static_cast<std::size_t>(top_ - frames_.data());
  if (depth >= kWireMaxDepth) return fail(WireError::nesting_too_deep(), p) != nullptr;
  frames_.resize(std::min(frames_.size() * 2, kWireMaxDepth + 1));
  top_ = frames_.data() + depth;
  frames_limit_ = frames_.data() + frames_.size();
  return true;
}

inline Decoder::Cursor Decoder::open(Cursor p, EdnKind kind, EdnValue*& slot, EdnValue*& end) {
  if (!make_room(p, slot, end)) return nullptr;
  if (kind == EdnKind::Tagged) {
    p = open_tagged(p, slot);
    slot = &top_->scratch;
    end = slot + 1;
    return p;
  }
  std::uint64_t count;
  if (p != end_ && *p < 0x80) {
    count = *p++;  // most collections are small
  } else {
    p = varint(p, count);
    if (p == nullptr) return nullptr;
  }
  const bool is_map = kind == EdnKind::Map;
  const std::uint64_t o = owed(slot);
  const std::uint64_t left = static_cast<std::uint64_t>(end_ - p);
  const std::uint64_t room = left > o ? left - o : 0;
  // The frame around keeps the slot the new value goes into (the stack may move as it grows).
  if (fills_runs(top_->step)) top_->slot = slot;
  if (is_map ? count > room / 2 : count > room) [[unlikely]] {
    open_doomed(kind, count, o);
    slot = &top_->scratch;
    end = slot + 1;
    return p;
  }
  if (count == 0) {
    const detail::EdnNode* node = is_map ? &arena_->make_map(0)->h : &arena_->make_seq(0)->h;
    put(slot, detail::EdnBuilder::borrowed(kind, node));
    ++slot;
    return p;
  }
  // Elements are decoded straight into their final place: arena memory never moves.
  if (is_map) {
    open_map(count, o);
    slot = top_->slot;
    end = slot + 1;
    return p;
  }
  detail::SeqNode* node = arena_->make_seq(static_cast<std::size_t>(count));
  Frame& f = push(kind, kind == EdnKind::Set ? Step::Set : Step::Items, o);
  f.node = node;
  slot = node->data();
  end = slot + count;
  f.end = end;
  return p;
}

// A collection announcing more elements than the unowed input could hold dooms the decode: it,
// or a collection around it, must run out of input. Its elements are still read one by one, so
// that the error reported is the first one that reading in order meets, but they are not kept,
// and the forged count never sizes an allocation. Should the collection itself complete, a
// placeholder stands in for it until the failure that must follow. (A count too large to double
// can never complete, so saturating it changes nothing.)
void Decoder::open_doomed(EdnKind kind, std::uint64_t count, std::uint64_t outer) {
  constexpr std::uint64_t kMaxValues = std::numeric_limits<std::uint64_t>::max();
  const bool is_map = kind == EdnKind::Map;
  Frame& f = push(kind, Step::Doomed, outer);
  f.left = !is_map ? count : count > kMaxValues / 2 ? kMaxValues : 2 * count;
}

void Decoder::open_map(std::uint64_t count, std::uint64_t outer) {
  detail::MapNode* node = arena_->make_map(static_cast<std::size_t>(count));
  Frame& f = push(EdnKind::Map, Step::Entries, outer);
  f.left = 2 * count;
  f.node = node;
  f.slot = &node->data()[0].first;
}

// On failure the frame stack is left as it was.
Decoder::Cursor Decoder::open_tagged(Cursor p, const EdnValue* slot) {
  std::size_t i;
  p = text_index(p, i);
  if (p == nullptr) return nullptr;
  const std::uint64_t o = owed(slot);
  if (fills_runs(top_->step)) top_->slot = const_cast<EdnValue*>(slot);
  Frame& f = push(EdnKind::Tagged, Step::Tagged, o);
  f.left = 1;
  f.tag = table_.text(i);
  return p;
}

EdnValue Decoder::close_other(Frame& f) {
  switch (f.step) {
    case Step::Doomed:
      return EdnValue();
    case Step::Tagged:
      return detail::EdnBuilder::borrowed(
          EdnKind::Tagged, &arena_->make_tagged(std::string(f.tag), std::move(f.scratch))->h);
    case Step::Entries: {
      auto* node = static_cast<detail::MapNode*>(f.node);
      EdnEntry* entries = node->data();
      std::stable_sort(entries, entries + node->size, [](const EdnEntry& a, const EdnEntry& b) {
        return edn_value_cmp(a.first, b.first) < 0;
      });
      return detail::EdnBuilder::borrowed(EdnKind::Map, &node->h);
    }
    case Step::Set: {
      auto* node = static_cast<detail::SeqNode*>(f.node);
      EdnValue* items = node->data();
      EdnValue* end = items + node->size;
      std::sort(items, end,
                [](const EdnValue& a, const EdnValue& b) { return edn_value_cmp(a, b) < 0; });
      node->size = static_cast<std::size_t>(std::unique(items, end, edn_eq) - items);
      return detail::EdnBuilder::borrowed(EdnKind::Set, &node->h);
    }
    default:
      return detail::EdnBuilder::borrowed(f.kind, &static_cast<detail::SeqNode*>(f.node)->h);
  }
}

bool Decoder::run(EdnValue& out) {
  Cursor p = p_;
  // The run of slots being filled: the root's one slot, then the slots of the innermost frame.
  EdnValue* slot = &out;
  EdnValue* end = slot + 1;
  frames_.resize(8);
  top_ = frames_.data();
  frames_limit_ = top_ + frames_.size();
  top_->step = Step::Root;
  top_->outer = 0;
  top_->slot = slot;
  top_->end = end;
  // Threaded dispatch: every handler ends by reading the next tag and jumping to its handler
  // itself, so each jump learns what follows its own kind (in a result row, a keyword follows a
  // string), and each handler is found with one load. The portable dispatch sends every handler
  // back to one switch over the same codes.
#if TAVORO_WIRE_THREADED_DISPATCH
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-label-as-value"
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
  static void* const kHandlers[13] = {
      &&unknown, &&nil,        &&boolean,    &&long_value, &&double_value, &&str,        &&keyword,
      &&symbol,  &&collection, &&collection, &&collection, &&collection,   &&collection,
  };
#define TAVORO_DISPATCH() goto* kHandlers[kTagCodes[tag]]
#else
#define TAVORO_DISPATCH() goto dispatch
#endif
  std::uint8_t tag;
#define TAVORO_NEXT_VALUE()           \
  do {                                \
    if (slot == end) goto run_filled; \
    if (p == end_) [[unlikely]]       \
      goto truncated;                 \
    tag = *p++;                       \
    TAVORO_DISPATCH();                \
  } while (false)
  for (;;) {
    TAVORO_NEXT_VALUE();
#if !TAVORO_WIRE_THREADED_DISPATCH
  dispatch:
    // The same handlers, reached through one shared jump.
    switch (kTagCodes[tag]) {
      case 1:
        goto nil;
      case 2:
        goto boolean;
      case 3:
        goto long_value;
      case 4:
        goto double_value;
      case 5:
        goto str;
      case 6:
        goto keyword;
      case 7:
        goto symbol;
      case 8:
      case 9:
      case 10:
      case 11:
      case 12:
        goto collection;
      default:
        goto unknown;
    }
#endif
  nil:
    put(slot++, EdnValue::nil());
    TAVORO_NEXT_VALUE();
  boolean:
    if (p == end_) goto truncated;
    put(slot++, EdnValue::boolean(*p++ != 0));
    TAVORO_NEXT_VALUE();
  long_value : {
    std::uint64_t u;
    p = varint(p, u);
    if (p == nullptr) return false;
    put(slot++, EdnValue::long_value(static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1))));
    TAVORO_NEXT_VALUE();
  }
  double_value : {
    if (end_ - p < 8) goto truncated;
    std::uint64_t key;
    std::memcpy(&key, p, 8);
    p += 8;
    if constexpr (std::endian::native == std::endian::little) key = std::byteswap(key);
    put(slot++, EdnValue::double_value(double_from_order_key(key)));
    TAVORO_NEXT_VALUE();
  }
  keyword:
    p = keyword(p, slot++);
    if (p == nullptr) return false;
    TAVORO_NEXT_VALUE();
  str:
    p = text(p, EdnKind::Str, slot++);
    if (p == nullptr) return false;
    TAVORO_NEXT_VALUE();
  symbol:
    p = text(p, EdnKind::Symbol, slot++);
    if (p == nullptr) return false;
    TAVORO_NEXT_VALUE();
  collection:
    p = open(p, static_cast<EdnKind>(kTagCodes[tag] - 1), slot, end);
    if (p == nullptr) return false;
    TAVORO_NEXT_VALUE();
  unknown:
    return fail(WireError::unknown_tag(tag), p) != nullptr;
  truncated:
    return fail(WireError::truncated(), p) != nullptr;
  run_filled:
#undef TAVORO_NEXT_VALUE
#undef TAVORO_DISPATCH
#if TAVORO_WIRE_THREADED_DISPATCH
#if defined(__clang__)
#pragma clang diagnostic pop
#else
#pragma GCC diagnostic pop
#endif
#endif
    // The run is filled: a list, vector, set or the root is complete; a frame reading one value
    // at a time has read one more. Move on, closing every frame that completes.
    for (;;) {
      Frame& f = *top_;
      EdnValue done;
      if (f.step == Step::Items) [[likely]] {
        done = detail::EdnBuilder::borrowed(f.kind, &static_cast<detail::SeqNode*>(f.node)->h);
      } else if (f.step == Step::Root) {
        p_ = p;
        return true;
      } else if (fills_runs(f.step) || --f.left == 0) {
        done = close_other(f);
      } else {
        if (f.step == Step::Entries) {
          // Values alternate key, value through the entries.
          auto* node = static_cast<detail::MapNode*>(f.node);
          const std::uint64_t i = 2 * node->size - f.left;
          EdnEntry& e = node->data()[i / 2];
          f.slot = (i & 1) != 0 ? &e.second : &e.first;
        }
        slot = f.target();
        end = slot + 1;
        break;
      }
      Frame& parent = *--top_;
      if (fills_runs(parent.step)) {
        put(parent.slot, std::move(done));
        slot = parent.slot + 1;
        end = parent.end;
        break;
      }
      put(parent.target(), std::move(done));
    }
  }
}

// The first arena chunk: enough for a value whose nodes take a few times its encoded size, so
// most values fit in one chunk.
std::size_t first_chunk_for(std::size_t input_bytes) noexcept {
  constexpr std::size_t kMin = 256;
  constexpr std::size_t kMax = std::size_t{4} << 20;
  return std::clamp(input_bytes * 4, kMin, kMax);
}

// A value read from a stream of values may be far shorter than the input left, so its first
// chunk is kept small; chunks double from there for the rare large one.
constexpr std::size_t kStreamedFirstChunk = 1024;

// Decodes one value from `reader`, its arena starting with a chunk of `first_chunk` bytes.
std::expected<EdnValue, WireError> decode_value(WireReader& reader, WireTextTable& table,
                                                std::size_t first_chunk) {
  const std::span<const std::uint8_t> input = reader.rest();
  auto* arena = detail::EdnArena::create(first_chunk);
  EdnValue out;
  Decoder decoder(input, table, arena);
  const bool ok = decoder.run(out);
  // Move the reader to where decoding stopped (never past the input it lent).
  (void)reader.read_bytes(static_cast<std::uint64_t>(decoder.position() - input.data()));
  if (!ok) {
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

}  // namespace

std::expected<EdnValue, WireError> decode_wire_value(WireReader& reader, WireTextTable& table) {
  return decode_value(reader, table,
                      std::min(first_chunk_for(reader.remaining()), kStreamedFirstChunk));
}

std::expected<std::optional<Keyword>, WireError> decode_wire_keyword(WireReader& reader,
                                                                     WireTextTable& table) {
  WireReader keyword_reader = reader;
  if (auto tag = keyword_reader.read_byte(); tag && *tag == kTagKeyword) {
    if (auto text = keyword_reader.read_text(table)) {
      reader = keyword_reader;
      return parse_keyword(*text);
    }
  }
  // Any other value, and a keyword that fails to read, go the general way, so that every error
  // is the one decoding that value reports.
  auto value = decode_wire_value(reader, table);
  if (!value) return std::unexpected(value.error());
  return std::nullopt;
}

std::expected<EdnValue, WireError> decode_wire(std::span<const std::uint8_t> bytes) {
  WireReader reader(bytes);
  WireTextTable table;
  auto value = decode_value(reader, table, first_chunk_for(bytes.size()));
  if (!value) return value;
  if (auto end = reader.expect_end(); !end) return std::unexpected(end.error());
  return value;
}

}  // namespace tavoro::core
