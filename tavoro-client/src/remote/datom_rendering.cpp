/*
 * Turns the datom values of a remote scan into EDN. render picks the form by the value's kind:
 * text and tagged values are built through the renderer's block_, keywords come from a table
 * filled on first use, and sealed values become a redacted marker. The table and the interner live
 * as long as the renderer, so one renderer should serve a whole scan.
 */
#include "tavoro/client/remote/datom_rendering.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavoro/core/value_type.hpp"

namespace tavoro::client {
namespace {

using core::EdnValue;

constexpr std::uint64_t kMaxLong = INT64_MAX;

// An id above INT64_MAX would turn negative in the cast, so it is capped: 2^63 gives
// 9223372036854775807. All larger ids therefore look alike.
EdnValue capped_long(std::uint64_t n) {
  return EdnValue::long_value(static_cast<std::int64_t>(n < kMaxLong ? n : kMaxLong));
}

// The marker holds just the class id and the value type, so class 3 appears under :class as 3.
EdnValue redacted_to_edn(const core::Sealed& sealed) {
  std::vector<core::EdnEntry> entries;
  entries.push_back({EdnValue::keyword(core::make_keyword(std::nullopt, "class")),
                     capped_long(sealed.class_id.value)});
  entries.push_back(
      {EdnValue::keyword(core::make_keyword(std::nullopt, "type")),
       EdnValue::keyword(core::make_keyword("db.type", core::value_type_db_name(sealed.vtype)))});
  return EdnValue::tagged("tavoro/redacted", EdnValue::map(std::move(entries)));
}

// The uuid's 16 bytes, most significant first.
std::array<std::uint8_t, 16> uuid_bytes(core::Uuid128 uuid) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    // At i = 0 the shift is 56 and takes the top byte; at i = 7 it is 0 and takes the lowest. The
    // low half fills bytes 8 to 15 the same way.
    out[i] = static_cast<std::uint8_t>(uuid.hi >> (56 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(uuid.lo >> (56 - 8 * i));
  }
  return out;
}

// A view without a copy: the bytes must outlive the span.
std::span<const std::uint8_t> byte_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace

EdnValue DatomScanRenderer::render(const core::DatomValue& value) {
  switch (value.kind()) {
    case core::DatomKind::Bool:
      return EdnValue::boolean(value.as_bool());
    case core::DatomKind::Long:
      return EdnValue::long_value(value.as_long());
    case core::DatomKind::Double:
      return EdnValue::double_value(value.as_double().value);
    case core::DatomKind::Instant:
      return block_.tagged_long("inst", value.as_instant());
    case core::DatomKind::Uuid:
      return block_.tagged_hex("uuid", uuid_bytes(value.as_uuid()));
    case core::DatomKind::Keyword:
      return render_keyword(value.as_keyword());
    case core::DatomKind::Str:
      return block_.str(value.as_str());
    case core::DatomKind::Bytes:
      return block_.tagged_hex("bytes", byte_span(value.as_bytes()));
    case core::DatomKind::Ref:
      return capped_long(value.as_ref().value);
    case core::DatomKind::Sealed:
      return redacted_to_edn(value.as_sealed());
  }
  throw std::logic_error("datom value of unknown kind");
}

EdnValue DatomScanRenderer::render_keyword(std::uint64_t id) {
  const auto lookup = [&] {
    auto keyword = core::keyword_for_id(interner_, id);
    if (!keyword) throw std::logic_error("datom keyword missing from the scan's interner");
    return EdnValue::keyword(std::move(*keyword));
  };
  // Ids outside the interner's main range are not cached, so no id can size the table.
  if (id >= interner_.next) return lookup();
  // Grows to cover every main-range id known now, not just this one. The interner can gain ids
  // between chunks: with next at 5 the table gets 5 slots, and an id of 7 seen once next is 9
  // grows it to 9.
  if (id >= keywords_.size()) keywords_.resize(interner_.next);
  // Taken after the resize, which could move the slots and leave an earlier reference dangling.
  EdnValue& cached = keywords_[id];
  // Nil marks an empty slot; a rendered keyword is not nil, so each cached id is looked up once.
  if (cached.is_nil()) cached = lookup();
  return cached;
}

}  // namespace tavoro::client
