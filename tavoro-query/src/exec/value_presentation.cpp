#include "tavoro/query/exec/value_presentation.hpp"

#include "tavoro/query/exec/exec_context.hpp"

namespace tavoro::query {

using core::DatomValue;
using core::EntityId;

bool is_attribute_visible(const ProtectionView& view, EntityId attribute) noexcept {
  return !view.hidden || !view.hidden->contains(attribute.value);
}

bool presents_as_stored(const ProtectionView& view) noexcept {
  return !view.reader && !view.hidden;
}

PresentedValue present_sealed_value(const ProtectionView& view, const db::Schema& /*schema*/,
                                    const core::KeywordInterner* /*interner*/, EntityId attribute,
                                    EntityId /*entity*/, const DatomValue& value) {
  PresentedValue presented;
  if (is_attribute_visible(view, attribute)) {
    presented.value = value;
  } else {
    presented.kind = PresentedValue::Kind::Hidden;
  }
  return presented;
}

std::expected<std::optional<DatomValue>, QueryEngineError> present_datom_value(
    const ExecContext& context, const db::Db& db, EntityId attribute, EntityId entity,
    const DatomValue& value) {
  PresentedValue presented = present_sealed_value(context.protection_view, db.schema,
                                                  db.interner.get(), attribute, entity, value);
  switch (presented.kind) {
    case PresentedValue::Kind::Value:
      return std::move(presented.value);
    case PresentedValue::Kind::Hidden:
      return std::nullopt;
    case PresentedValue::Kind::Unreadable:
      return std::unexpected(QueryEngineError::protection_unreadable(presented.class_id));
    case PresentedValue::Kind::Failed:
      break;
  }
  return std::unexpected(QueryEngineError::type(std::move(presented.failure)));
}

}  // namespace tavoro::query
