// The database of one query case: its schema installed as datoms at t 1, then its transactions,
// under its view. Test support for the query case runner.
#pragma once

#include <expected>
#include <string>

#include "tavoro/core/edn.hpp"
#include "tavoro/db/db.hpp"

namespace tavoro::testing {

// The database the case map `test_case` describes (keys :schema, :txs or :datoms, :view):
// attribute entities 100, 101, ... in edn_value_cmp order of their keywords, installed with
// their :db/ident, :db/valueType and flags at t 1 (instant 1000); each transaction at its :t
// with its :instant (default t * 1000); then the view. Every keyword of the schema and the
// transactions is interned before the first transaction. Fails with a message naming the
// malformed part of the case.
[[nodiscard]] std::expected<db::Db, std::string> build_case_db(const core::EdnValue& test_case);

}  // namespace tavoro::testing
