#include "pull/pull_presentation.hpp"

#include <utility>

#include "tavoro/query/exec/value_presentation.hpp"

namespace tavoro::query {

using core::DatomValue;
using core::EntityId;

std::expected<std::optional<DatomValue>, QueryEngineError> present_pulled_value(
    const db::Db& db, const ProtectionView& view, EntityId attribute, EntityId entity,
    const DatomValue& value) {
  // Without a reader or hidden set every value shows as stored; skipping the call saves the
  // schema lookups on every datom of every pulled entity.
  if (presents_as_stored(view)) return value;
  return present_in_view(view, db, attribute, entity, value);
}

bool pulled_attribute_visible(const ProtectionView& view, EntityId attribute) noexcept {
  return db::protect::is_attribute_visible(view, attribute);
}

}  // namespace tavoro::query
