// Passing converted values once through the wire codec, so that what goes on is exactly what the
// codec carries (maps sorted, sets de-duplicated, nesting within the limit), or converting them
// as the trip would leave them where it changes nothing else.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "py_ref.hpp"
#include "tavoro/core/text.hpp"
#include "tavoro/core/wire_codec.hpp"
#include "tavoro/python/value_conversion.hpp"

namespace tavoro::python {

// python_to_edn builds values in the very form that the codec's trip gives back: its texts come
// from Python strs (valid UTF-8), its keywords from splitting their text, its maps stable-sorted
// and its sets sorted without duplicates (inner values first, so the orders agree with the
// decoder's), and it refuses nesting past the decoder's limit with the decoder's own DecodeError.
// The trip would return the value unchanged, so it is not taken.
std::optional<core::EdnValue> python_to_edn_normalized(PyObject* object) {
  return python_to_edn(object);
}

bool collect_normalized_tuple(PyObject* tuple, std::vector<core::EdnValue>& out) {
  out.clear();
  const Py_ssize_t size = PyTuple_Size(tuple);
  if (size < 0) return false;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Borrowed from the tuple; held strongly while Python code may run during conversion.
    PyRef item = PyRef::borrow(PyTuple_GetItem(tuple, i));
    if (!item) return false;
    std::optional<core::EdnValue> value = python_to_edn_normalized(item.get());
    if (!value) return false;
    out.push_back(std::move(*value));
  }
  return true;
}

namespace {

// How deep a value is looked at before it is simply sent through the codec: far within the
// codec's nesting limit, and deep enough for nested pull results and rows of tagged values.
constexpr int kDirectDepth = 64;

// Whether the codec takes `text` back: it must be valid UTF-8. Short ASCII texts, the commonest
// in results (names, codes), are settled by one test of their bytes' high bits.
[[gnu::always_inline]] inline bool text_passes_through_codec(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint32_t high = 0x80;
  if (n >= 4 && n <= 8) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    high = (first | last) & 0x80808080U;
  } else if (n < 4) {
    high = n == 0 ? 0 : (p[0] | p[n / 2] | p[n - 1]) & 0x80U;
  }
  return high == 0 || core::is_valid_utf8(text);
}

// Whether a keyword comes back from the codec as it went in: its text ("ns/name", or the name
// alone) is valid UTF-8, and splitting that text again gives the same namespace and name.
bool keyword_passes_through_codec(const core::Keyword& keyword) {
  if (keyword.ns) {
    const std::string& ns = *keyword.ns;
    return !ns.empty() && !keyword.name.empty() && ns.find('/') == std::string::npos &&
           text_passes_through_codec(ns) && text_passes_through_codec(keyword.name);
  }
  // Without a namespace only a slash at either end leaves the name whole.
  const std::string& name = keyword.name;
  const std::size_t slash = name.find('/');
  return (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) &&
         text_passes_through_codec(name);
}

// Whether conversion can take `value` as it stands instead of its trip through the codec: the
// trip would give back the same value except for the order of map entries and set items, which
// an ordered conversion puts right itself. Texts, tags, symbols and keywords must come back
// unchanged, and the value must decode (its nesting is held far below the limit). Inside map keys
// and set items no map or set may stand: the decoder orders those before it compares the keys
// around them. Whatever fails here takes the trip, and so fails, if at all, as decoding does.
class DirectCheck {
 public:
  bool value(const core::EdnValue& value, int depth, bool in_key) {
    switch (value.kind()) {
      case core::EdnKind::Nil:
      case core::EdnKind::Bool:
      case core::EdnKind::Long:
      case core::EdnKind::Double:
        return true;
      case core::EdnKind::Str:
      case core::EdnKind::Symbol:
        return text_passes_through_codec(value.as_str());
      case core::EdnKind::Keyword:
        return keyword(value.as_keyword());
      case core::EdnKind::List:
      case core::EdnKind::Vector:
        return depth < kDirectDepth && items(value.items(), depth + 1, in_key);
      case core::EdnKind::Set:
        return !in_key && depth < kDirectDepth && items(value.items(), depth + 1, true);
      case core::EdnKind::Map:
        return !in_key && depth < kDirectDepth && entries(value.entries(), depth + 1);
      case core::EdnKind::Tagged:
        return depth < kDirectDepth && text_passes_through_codec(value.tag()) &&
               this->value(value.tagged_value(), depth + 1, in_key);
    }
    return false;
  }

 private:
  // Texts, the other common items, are checked without a further call, and so are the rows of a
  // relation that hold only numbers.
  bool item(const core::EdnValue& item, int depth, bool in_key) {
    const core::EdnKind kind = item.kind();
    if (kind <= core::EdnKind::Double) return true;
    if (kind == core::EdnKind::Str) return text_passes_through_codec(item.as_str());
    if (kind == core::EdnKind::Vector && depth < kDirectDepth && numbers_only(item.items()))
      return true;
    return value(item, depth, in_key);
  }

  static bool numbers_only(std::span<const core::EdnValue> items) {
    unsigned kinds = 0;
    for (const core::EdnValue& item : items)
      kinds |= static_cast<unsigned>(item.kind());
    return (kinds & ~3U) == 0;
  }

  // Numbers, the bulk of most rows, are settled without a call, four at a time: the kinds up to
  // Double are the ones with no bit above the lowest two.
  bool items(std::span<const core::EdnValue> items, int depth, bool in_key) {
    static_assert(static_cast<unsigned>(core::EdnKind::Double) == 3);
    std::size_t i = 0;
    for (; i + 4 <= items.size(); i += 4) {
      const unsigned kinds =
          static_cast<unsigned>(items[i].kind()) | static_cast<unsigned>(items[i + 1].kind()) |
          static_cast<unsigned>(items[i + 2].kind()) | static_cast<unsigned>(items[i + 3].kind());
      if ((kinds & ~3U) == 0) continue;
      for (std::size_t j = i; j < i + 4; ++j)
        if (!item(items[j], depth, in_key)) return false;
    }
    for (; i < items.size(); ++i)
      if (!item(items[i], depth, in_key)) return false;
    return true;
  }

  bool entries(std::span<const core::EdnEntry> entries, int depth) {
    for (const core::EdnEntry& entry : entries) {
      if (!item(entry.first, depth, true) || !item(entry.second, depth, false)) return false;
    }
    return true;
  }

  // A keyword repeated down a value (the keys of pulled maps) shares one node: the nodes found
  // good lately are remembered, so that each is checked about once.
  bool keyword(const core::Keyword& keyword) {
    // Nodes lie a few dozen bytes apart: the multiplication spreads neighbours over the table.
    const auto address = reinterpret_cast<std::uintptr_t>(&keyword);
    const core::Keyword*& seen = checked_[(address * 0x9E3779B97F4A7C15ULL) >> (64 - kCheckedBits)];
    if (seen == &keyword) return true;
    if (!keyword_passes_through_codec(keyword)) return false;
    seen = &keyword;
    return true;
  }

  static constexpr int kCheckedBits = 6;
  std::array<const core::Keyword*, std::size_t{1} << kCheckedBits> checked_{};
};

// The trip through the codec itself, for a value that does not pass through unchanged.
[[gnu::noinline]] PyObject* edn_to_python_through_codec(const core::EdnValue& value) {
  const std::vector<std::uint8_t> bytes = core::encode_wire(value);
  auto decoded = core::decode_wire(bytes);
  if (!decoded) {
    const std::string message = core::display_wire_error(decoded.error());
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  return edn_to_python(*decoded);
}

}  // namespace

PyObject* edn_to_python_normalized(const core::EdnValue& value) {
  return DirectCheck().value(value, 0, false) ? edn_to_python_in_decoded_order(value)
                                              : edn_to_python_through_codec(value);
}

}  // namespace tavoro::python
