/*
 * Picks the database stored under "$", else the first in iteration order, else null.
 */
#include "tavoro/query/exec/source_map.hpp"

namespace tavoro::query {

const db::Db* default_database(const SourceMap& sources) noexcept {
  if (const auto it = sources.find("$"); it != sources.end()) return it->second;
  return sources.empty() ? nullptr : sources.begin()->second;
}

}  // namespace tavoro::query
