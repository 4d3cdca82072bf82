/*
 * Turns a stored value into what a protection view lets the query see. The outcome is a value, an
 * empty optional when the value is hidden, or an error when it is unreadable or presenting it
 * failed. Callers must keep the last two apart, since a hidden value is skipped while an error
 * ends the query step.
 */
#include "tavoro/query/exec/value_presentation.hpp"

#include "tavoro/query/exec/exec_context.hpp"

namespace tavoro::query {

using core::DatomValue;
using core::EntityId;
using db::protect::PresentedValue;

// The answer rests on the view alone, so a caller can ask once instead of for each value.
bool presents_as_stored(const ProtectionView& view) noexcept {
  return !view.reader && !view.hidden;
}

std::expected<std::optional<DatomValue>, QueryEngineError> present_datom_value(
    const ExecContext& context, const db::Db& db, EntityId attribute, EntityId entity,
    const DatomValue& value) {
  return present_in_view(context.protection_view, db, attribute, entity, value);
}

std::expected<std::optional<DatomValue>, QueryEngineError> present_in_view(
    const ProtectionView& view, const db::Db& db, EntityId attribute, EntityId entity,
    const DatomValue& value) {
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
      // Leaves the switch for the error return below, which also catches a kind without a case.
      break;
  }
  return std::unexpected(
      QueryEngineError::type(db::protect::display_protection_error(presented.error)));
}

}  // namespace tavoro::query
