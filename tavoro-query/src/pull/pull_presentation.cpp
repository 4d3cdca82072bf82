#include "pull/pull_presentation.hpp"

#include <utility>

namespace tavoro::query {

using core::DatomValue;
using core::EntityId;
using db::protect::PresentedValue;

std::expected<std::optional<DatomValue>, QueryEngineError> present_pulled_value(
    const db::Db& db, const ProtectionView& view, EntityId attribute, EntityId entity,
    const DatomValue& value) {
  // Without a reader or hidden set every value shows as stored; skipping the call saves the
  // schema lookups on every datom of every pulled entity.
  if (!view.reader && !view.hidden) return value;
  // A database always carries an interner; an empty one stands in should one be missing.
  static const core::KeywordInterner no_keywords;
  PresentedValue presented = db::protect::present_sealed_value(
      view, db.schema, db.interner ? *db.interner : no_keywords, attribute, entity, value);
  switch (presented.kind) {
    case PresentedValue::Kind::Value:
      return std::move(presented.value);
    case PresentedValue::Kind::Hidden:
      return std::nullopt;
    case PresentedValue::Kind::Unreadable:
      return std::unexpected(QueryEngineError::protection_unreadable(presented.class_id.value));
    case PresentedValue::Kind::Failed:
      break;
  }
  return std::unexpected(
      QueryEngineError::type(db::protect::display_protection_error(presented.error)));
}

bool pulled_attribute_visible(const ProtectionView& view, EntityId attribute) noexcept {
  return db::protect::is_attribute_visible(view, attribute);
}

}  // namespace tavoro::query
