/*
 * Converts datom values to and from a tagged byte form meant to be compared byte by byte. A
 * leading tag selects the kind; fixed-size payloads are big-endian words, while strings and byte
 * strings are escaped and terminated so that their end can be found. encode_sortable tries the
 * fixed-size path first and falls back to the escaped kinds. decode_sortable dispatches on the tag
 * and returns the value with the number of bytes it took, so a caller can continue with whatever
 * follows.
 */
#include "tavoro/core/sortable.hpp"

#include <bit>
#include <cstring>

#include "tavoro/core/edn.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/core/text.hpp"
#include "tavoro/core/wire_primitives.hpp"

namespace tavoro::core {

namespace {

using namespace sortable_tags;  // NOLINT: the tags are this file's vocabulary

// Flipping this bit makes signed integers sort correctly as unsigned words: -1 becomes
// 0x7fffffffffffffff and 0 becomes 0x8000000000000000. Encoder and decoder must both apply it.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
// Type byte, class id, epoch and value-type code come before a sealed body.
constexpr std::size_t kSealedHeader = 1 + 8 + 4 + 1;

using Decoded = std::expected<SortableDecoded, SortableError>;

// `byte` carries the offending tag or type code for UnknownTag and UnknownValueType, and stays 0
// for the other kinds.
SortableError error(SortableError::Kind kind, std::uint8_t byte = 0) {
  return {kind, byte};
}

// Writes `content` with every 0x00 as 0x00 0xff, then the terminator 0x00 0x00.
void append_escaped(std::string_view content, std::string& out) {
  while (!content.empty()) {
    const void* nul = std::memchr(content.data(), 0, content.size());
    if (nul == nullptr) {
      out += content;
      break;
    }
    const auto run = static_cast<std::size_t>(static_cast<const char*>(nul) - content.data());
    out.append(content.data(), run);
    out += '\0';
    out += '\xff';
    content.remove_prefix(run + 1);
  }
  // The terminator sorts below an escaped zero and below any other content byte, so a prefix comes
  // first: "a" is 61 00 00, "a" plus a zero byte is 61 00 ff 00 00, and "ab" is 61 62 00 00.
  out.append(2, '\0');
}

struct Unescaped {
  // The content is a view into the input when it held no escaped 0x00, else `owned`.
  std::string_view direct;
  std::string owned;
  bool escaped = false;
  std::size_t used = 0;

  [[nodiscard]] std::string_view content() const noexcept {
    // The view is made on each call because a stored view of `owned` could dangle once the struct
    // is moved, as short strings live inside the object.
    return escaped ? std::string_view(owned) : direct;
  }
};

// Reads escaped content from the start of `in` up to and including its terminator.
std::expected<Unescaped, SortableError> read_escaped(std::string_view in) {
  Unescaped r;
  std::size_t pos = 0;
  while (true) {
    // memchr must not see a null pointer, even for zero bytes.
    const void* nul = pos < in.size() ? std::memchr(in.data() + pos, 0, in.size() - pos) : nullptr;
    if (nul == nullptr) return std::unexpected(error(SortableError::Kind::Truncated));
    const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - in.data());
    // A 0x00 as the very last byte is an InvalidEscape, whereas input with no further 0x00 is
    // Truncated.
    if (at + 1 >= in.size()) return std::unexpected(error(SortableError::Kind::InvalidEscape));
    const auto next = static_cast<std::uint8_t>(in[at + 1]);
    if (next == 0x00) {
      r.used = at + 2;
      // `pos` leaves 0 only after an escape has been copied to `owned`, so 0 here means the input
      // can be viewed directly without a copy.
      r.escaped = pos != 0;
      if (r.escaped) {
        r.owned.append(in.data() + pos, at - pos);
      } else {
        r.direct = in.substr(0, at);
      }
      return r;
    }
    if (next != 0xff) return std::unexpected(error(SortableError::Kind::InvalidEscape));
    r.owned.append(in.data() + pos, at - pos);
    r.owned += '\0';
    // Resumes after the pair 00 ff, of which only the zero was kept.
    pos = at + 2;
  }
}

Decoded fixed_width(std::string_view in, std::size_t width, DatomValue value) {
  // The value argument is already built when this check runs, so callers that read the payload
  // must check the length themselves first.
  if (in.size() < 1 + width) return std::unexpected(error(SortableError::Kind::Truncated));
  return SortableDecoded{std::move(value), 1 + width};
}

Decoded decode_word(std::uint8_t tag, std::string_view in) {
  if (in.size() < 9) return std::unexpected(error(SortableError::Kind::Truncated));
  const std::uint64_t w = read_u64_be(in.data() + 1);
  switch (tag) {
    case kLong:
      return fixed_width(in, 8, DatomValue::long_value(static_cast<std::int64_t>(w ^ kSignBit)));
    case kInstant:
      return fixed_width(in, 8, DatomValue::instant(static_cast<std::int64_t>(w ^ kSignBit)));
    case kDouble:
      return fixed_width(in, 8, DatomValue::double_value(double_from_order_key(w)));
    case kKeyword:
      return fixed_width(in, 8, DatomValue::keyword(w));
    // decode_sortable passes only five tags to this function, so the remaining one is kRef.
    default:
      return fixed_width(in, 8, DatomValue::ref(EntityId{w}));
  }
}

Decoded decode_text(std::uint8_t tag, std::string_view in) {
  auto content = read_escaped(in.substr(1));
  if (!content) return std::unexpected(content.error());
  // Validation runs on the unescaped content, and only for strings; byte strings may hold
  // anything.
  if (tag == kStr && !is_valid_utf8(content->content())) {
    return std::unexpected(error(SortableError::Kind::InvalidUtf8));
  }
  // Copies the content, so the decoded value depends on neither the input buffer nor the temporary
  // `owned`.
  SharedBytes buf(content->content());
  DatomValue v = tag == kStr ? DatomValue::str(std::move(buf)) : DatomValue::bytes(std::move(buf));
  return SortableDecoded{std::move(v), 1 + content->used};
}

Decoded decode_sealed(std::string_view in) {
  if (in.size() < kSealedHeader) return std::unexpected(error(SortableError::Kind::Truncated));
  // The value-type code is the header's last byte, at offset 13, and is checked before the body is
  // scanned.
  const auto code = static_cast<std::uint8_t>(in[kSealedHeader - 1]);
  const auto vtype = value_type_from_code(code);
  if (!vtype) return std::unexpected(error(SortableError::Kind::UnknownValueType, code));
  auto body = read_escaped(in.substr(kSealedHeader));
  if (!body) return std::unexpected(body.error());
  // The epoch starts at offset 9, after the tag and the 8-byte class id. Unsigned bytes keep
  // values from 0x80 up from sign-extending in the shifts: 00 00 01 02 gives 258.
  const auto* e = reinterpret_cast<const std::uint8_t*>(in.data() + 9);
  const std::uint32_t epoch = (std::uint32_t{e[0]} << 24) | (std::uint32_t{e[1]} << 16) |
                              (std::uint32_t{e[2]} << 8) | std::uint32_t{e[3]};
  Sealed s{EntityId{read_u64_be(in.data() + 1)}, epoch, *vtype, SharedBytes(body->content())};
  return SortableDecoded{DatomValue::sealed(std::move(s)), kSealedHeader + body->used};
}

}  // namespace

std::string SortableError::message() const {
  switch (kind) {
    case Kind::Truncated:
      return "truncated sortable value";
    case Kind::UnknownTag:
      return render_message("unknown value tag {}", hex_byte(byte));
    case Kind::InvalidEscape:
      return "invalid escaped bytes";
    case Kind::InvalidUtf8:
      return "invalid UTF-8 string";
    case Kind::TrailingBytes:
      return "trailing bytes after sortable value";
    case Kind::UnknownValueType:
      return render_message("unknown value type tag {}", hex_byte(byte));
  }
  return "truncated sortable value";
}

namespace {

// Writes the tag and `word` as 8 big-endian bytes at `out`; returns the 9 bytes written.
std::size_t put_tagged_word(Tag tag, std::uint64_t word, char* out) noexcept {
  out[0] = static_cast<char>(tag);
  // memcpy copies the native layout, so little-endian machines must swap first to put the most
  // significant byte in front, where comparison starts.
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  std::memcpy(out + 1, &word, 8);
  return 9;
}

}  // namespace

std::size_t encode_sortable_fixed(const DatomValue& value, char* out) noexcept {
  const DatomKind kind = value.kind();
  switch (kind) {
    case DatomKind::Bool:
      return encode_sortable_word(kind, value.as_bool() ? 1 : 0, out);
    case DatomKind::Long:
      return encode_sortable_word(kind, static_cast<std::uint64_t>(value.as_long()) ^ kSignBit,
                                  out);
    case DatomKind::Double:
      return encode_sortable_word(kind, double_order_key(value.as_double().value), out);
    case DatomKind::Instant:
      return encode_sortable_word(kind, static_cast<std::uint64_t>(value.as_instant()) ^ kSignBit,
                                  out);
    case DatomKind::Uuid: {
      // The high half goes first, so it decides the order before the low half. With the tag this
      // takes 17 bytes, which `out` must have room for.
      put_tagged_word(kUuid, value.as_uuid().hi, out);
      std::uint64_t lo = value.as_uuid().lo;
      if constexpr (std::endian::native == std::endian::little) lo = std::byteswap(lo);
      std::memcpy(out + 9, &lo, 8);
      return 17;
    }
    case DatomKind::Keyword:
      return encode_sortable_word(kind, value.as_keyword(), out);
    case DatomKind::Ref:
      return encode_sortable_word(kind, value.as_ref().value, out);
    case DatomKind::Str:
    case DatomKind::Bytes:
    case DatomKind::Sealed:
      break;
  }
  // Zero means nothing was written and tells encode_sortable to use the variable-length path.
  return 0;
}

void encode_sortable(const DatomValue& value, std::string& out) {
  char fixed[kMaxFixedSortable];
  if (const std::size_t n = encode_sortable_fixed(value, fixed); n != 0) {
    out.append(fixed, n);
    return;
  }
  switch (value.kind()) {
    case DatomKind::Str:
      out += static_cast<char>(kStr);
      return append_escaped(value.as_str(), out);
    case DatomKind::Bytes:
      out += static_cast<char>(kBytes);
      return append_escaped(value.as_bytes(), out);
    case DatomKind::Sealed: {
      const Sealed s = value.as_sealed();
      out += static_cast<char>(kSealed);
      append_u64_be(s.class_id.value, out);
      // The epoch's four bytes are the high half of a big-endian word.
      char epoch[4] = {static_cast<char>(s.epoch >> 24), static_cast<char>(s.epoch >> 16),
                       static_cast<char>(s.epoch >> 8), static_cast<char>(s.epoch)};
      out.append(epoch, 4);
      out += static_cast<char>(s.vtype);
      // The body is escaped too, since it may contain zero bytes that would otherwise look like
      // the terminator.
      return append_escaped(s.body.view(), out);
    }
    default:
      return;
  }
}

std::string encode_sortable_bytes(const DatomValue& value) {
  std::string out;
  encode_sortable(value, out);
  return out;
}

std::expected<SortableDecoded, SortableError> decode_sortable(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(error(SortableError::Kind::Truncated));
  const auto tag = static_cast<std::uint8_t>(bytes[0]);
  switch (tag) {
    case kBool:
      // The size test guards the read of bytes[1], since this argument is evaluated before
      // fixed_width can report Truncated. Any nonzero byte decodes as true.
      return fixed_width(bytes, 1, DatomValue::boolean(bytes.size() > 1 && bytes[1] != 0));
    case kLong:
    case kDouble:
    case kInstant:
    case kKeyword:
    case kRef:
      return decode_word(tag, bytes);
    case kUuid:
      if (bytes.size() < 17) return std::unexpected(error(SortableError::Kind::Truncated));
      return fixed_width(
          bytes, 16,
          DatomValue::uuid({read_u64_be(bytes.data() + 1), read_u64_be(bytes.data() + 9)}));
    case kStr:
    case kBytes:
      return decode_text(tag, bytes);
    case kSealed:
      return decode_sealed(bytes);
    default:
      return std::unexpected(error(SortableError::Kind::UnknownTag, tag));
  }
}

}  // namespace tavoro::core
