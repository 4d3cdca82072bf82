#include "tavoro/client/remote/datom_rendering.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavoro/core/coding.hpp"
#include "tavoro/core/value_type.hpp"

namespace tavoro::client {
namespace {

using core::EdnValue;

constexpr std::uint64_t kMaxLong = INT64_MAX;

EdnValue capped_long(std::uint64_t n) {
  return EdnValue::long_value(static_cast<std::int64_t>(n < kMaxLong ? n : kMaxLong));
}

EdnValue hex_tagged(std::string tag, std::string_view bytes) {
  std::string digits;
  core::append_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, digits);
  return EdnValue::tagged(std::move(tag), EdnValue::str(digits));
}

EdnValue uuid_to_edn(core::Uuid128 uuid) {
  std::string digits;
  core::append_hex_u64(uuid.hi, digits);
  core::append_hex_u64(uuid.lo, digits);
  return EdnValue::tagged("uuid", EdnValue::str(digits));
}

EdnValue redacted_to_edn(const core::Sealed& sealed) {
  std::vector<core::EdnEntry> entries;
  entries.push_back({EdnValue::keyword(core::make_keyword(std::nullopt, "class")),
                     capped_long(sealed.class_id.value)});
  entries.push_back(
      {EdnValue::keyword(core::make_keyword(std::nullopt, "type")),
       EdnValue::keyword(core::make_keyword("db.type", core::value_type_db_name(sealed.vtype)))});
  return EdnValue::tagged("tavoro/redacted", EdnValue::map(std::move(entries)));
}

EdnValue keyword_to_edn(std::uint64_t id, const core::KeywordInterner& interner) {
  auto keyword = core::keyword_for_id(interner, id);
  if (!keyword) throw std::logic_error("datom keyword missing from the scan's interner");
  return EdnValue::keyword(std::move(*keyword));
}

}  // namespace

EdnValue render_remote_datom_value(const core::DatomValue& value,
                                   const core::KeywordInterner& interner) {
  switch (value.kind()) {
    case core::DatomKind::Bool:
      return EdnValue::boolean(value.as_bool());
    case core::DatomKind::Long:
      return EdnValue::long_value(value.as_long());
    case core::DatomKind::Double:
      return EdnValue::double_value(value.as_double().value);
    case core::DatomKind::Instant:
      return EdnValue::tagged("inst", EdnValue::long_value(value.as_instant()));
    case core::DatomKind::Uuid:
      return uuid_to_edn(value.as_uuid());
    case core::DatomKind::Keyword:
      return keyword_to_edn(value.as_keyword(), interner);
    case core::DatomKind::Str:
      return EdnValue::str(value.as_str());
    case core::DatomKind::Bytes:
      return hex_tagged("bytes", value.as_bytes());
    case core::DatomKind::Ref:
      return capped_long(value.as_ref().value);
    case core::DatomKind::Sealed:
      return redacted_to_edn(value.as_sealed());
  }
  throw std::logic_error("datom value of unknown kind");
}

EdnValue DatomScanRenderer::render(const core::DatomValue& value) {
  if (!value.is(core::DatomKind::Keyword)) return render_remote_datom_value(value, interner_);
  const std::uint64_t id = value.as_keyword();
  // Ids outside the interner's range are not cached, so no id can size the table.
  if (id >= interner_.next) return render_remote_datom_value(value, interner_);
  if (id >= keywords_.size()) keywords_.resize(interner_.next);
  EdnValue& cached = keywords_[id];
  if (cached.is_nil()) cached = render_remote_datom_value(value, interner_);
  return cached;
}

}  // namespace tavoro::client
