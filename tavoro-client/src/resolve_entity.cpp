// Entity designators of the local backend: the arguments that name one entity.
#include <fmt/format.h>

#include "tavoro/client/local_db.hpp"
#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::client {
namespace {

using core::EdnKind;
using core::EdnValue;
using Resolved = std::expected<std::uint64_t, ClientError>;

Resolved decode_failure(std::string message) {
  return std::unexpected(ClientError::decode(std::move(message)));
}

Resolved non_negative(std::int64_t id) {
  if (id < 0) return decode_failure("negative entity id");
  return static_cast<std::uint64_t>(id);
}

Resolved resolve_lookup(const db::Db& db, const EdnValue& designator) {
  const auto items = designator.items();
  if (items.size() != 2) return decode_failure("lookup ref requires [attr value]");
  std::optional<core::EntityId> attribute;
  if (items[0].is(EdnKind::Keyword))
    attribute = db::lookup_ident(*db.idents, items[0].as_keyword());
  if (!attribute) return decode_failure("unknown lookup attribute");
  auto value = query::edn_to_value(&db, items[1]);
  if (!value) return decode_failure("bad lookup value");
  // Coerced only for schema attributes: an ident that names no attribute keeps the value as
  // written, which then simply matches nothing.
  if (auto found = db.schema.attrs.find(*attribute); found != db.schema.attrs.end())
    value = query::coerce_value(*value, found->second.value_type);
  auto entity = db::resolve_lookup_ref(db, *attribute, *value);
  if (!entity) return decode_failure(fmt::format("lookup ref {} did not resolve", designator));
  return entity->value;
}

}  // namespace

Resolved resolve_entity(const db::Db& db, const EdnValue& designator) {
  switch (designator.kind()) {
    case EdnKind::Long:
      return non_negative(designator.as_long());
    case EdnKind::Keyword: {
      auto id = db::lookup_ident(*db.idents, designator.as_keyword());
      if (!id) return decode_failure(fmt::format("unknown ident {}", designator));
      return id->value;
    }
    case EdnKind::Vector:
      return resolve_lookup(db, designator);
    case EdnKind::Tagged:
      if (designator.tag() == "eid") {
        const auto& inner = designator.tagged_value();
        if (!inner.is(EdnKind::Long)) return decode_failure("#eid requires a long");
        return non_negative(inner.as_long());
      }
      break;
    default:
      break;
  }
  return decode_failure(fmt::format("bad entity position {}", designator));
}

query::QueryInput arg_to_query_input(const EdnValue& arg) {
  // Values are immutable and share their nodes, so the copy is whole and unchanged.
  return query::QueryInput::edn(arg);
}

}  // namespace tavoro::client
