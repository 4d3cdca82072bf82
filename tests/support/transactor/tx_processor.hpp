// The transaction processing of the test transactor: turns the forms of one transaction into
// datoms against the database value it keeps. Minimal and strict: list forms :db/add and
// :db/retract, map forms with an optional :db/id, temporary ids as strings, keyword idents,
// attributes installed through :db/ident with :db/valueType and :db/cardinality. Anything else
// is refused with a message, which the server sends back as status 3.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/edn.hpp"
#include "tavoro/db/db.hpp"

namespace tavoro::testing {

struct ProcessedTx {
  // The transaction's datoms in the order they were formed; the first asserts :db/txInstant on
  // the transaction entity.
  std::vector<core::Datom> datoms;
  // Each temporary id and the new user-partition entity it became.
  std::map<std::string, core::EntityId> tempids;
};

// The datoms of transaction `t` at `instant` (Unix ms) made from `forms` (a vector or list of
// forms) against `db`, whose basis is t - 1. A new value for a cardinality-one attribute retracts
// the entity's current one; asserting a value the entity already holds adds nothing. Fails with
// a message naming the first form that cannot be taken.
[[nodiscard]] std::expected<ProcessedTx, std::string> process_tx(const db::Db& db,
                                                                 const core::EdnValue& forms,
                                                                 std::uint64_t t,
                                                                 std::int64_t instant);

}  // namespace tavoro::testing
