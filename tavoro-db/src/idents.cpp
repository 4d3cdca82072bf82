#include "tavoro/db/idents.hpp"

namespace tavoro::db {

void ident_insert(core::Idents& idents, const core::Keyword& keyword, core::EntityId id) {
  // Deliberately one-sided: the entity's previous keyword leaves by_id but stays in by_keyword.
  idents.by_id.insert_or_assign(id, keyword);
  idents.by_keyword.insert_or_assign(keyword, id);
}

std::optional<core::EntityId> lookup_ident(const core::Idents& idents,
                                           const core::Keyword& keyword) {
  if (auto it = idents.by_keyword.find(keyword); it != idents.by_keyword.end()) return it->second;
  return std::nullopt;
}

}  // namespace tavoro::db
