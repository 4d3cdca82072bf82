// Datoms: the facts of a database.
#pragma once

#include <string>

#include "tavoro/core/datom_value.hpp"
#include "tavoro/core/entity_id.hpp"

namespace tavoro::core {

struct Datom {
  EntityId e;
  // The attribute entity.
  EntityId a;
  DatomValue v;
  // The transaction entity (partition 1); its t is tx.tx_t().
  EntityId tx;
  // True for an assertion, false for a retraction.
  bool added = true;

  friend bool operator==(const Datom& x, const Datom& y) noexcept = default;
};

// Datom { e: EntityId(1), a: EntityId(10), v: Long(1), tx: EntityId(t), added: true },
// appended to `out`.
void debug_datom(const Datom& datom, std::string& out);
[[nodiscard]] std::string datom_debug_string(const Datom& datom);

}  // namespace tavoro::core
