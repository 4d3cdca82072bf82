// The query driver: one parsed query run over its inputs to its result value.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "tavoro/core/edn.hpp"
#include "tavoro/query/exec/function_extension.hpp"
#include "tavoro/query/exec/protection_view.hpp"
#include "tavoro/query/plan/query.hpp"
#include "tavoro/query/query_error.hpp"
#include "tavoro/query/query_input.hpp"

namespace tavoro::query {

struct QueryOptions {
  // Fuel units the run may spend; absent: unlimited. 0 fails at the first charge.
  std::optional<std::uint64_t> fuel;
  // Answers calls whose name is no builtin; null: none.
  std::shared_ptr<FunctionExtension> function_extension;
  // How protected values are presented to the reader, which attributes a lookup ref may use,
  // and how pull reads.
  ProtectionView protection_view;
  // Set from another thread when the caller gives up on the run: the run then stops at its next
  // fuel charge as if its fuel were spent. Null: the run cannot be cancelled.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct QueryOutput {
  // The result in the shape of the query's find specification.
  core::EdnValue value;
  // Datoms the run's data-pattern scans yielded.
  std::uint64_t datoms_visited = 0;
};

// Runs `query` over `inputs` (one per :in binding, in order; databases borrowed for the call) on
// the caller's thread: binds the database sources, rules and first rows, evaluates the :where
// clauses and projects the result. Fails with Arity "query takes {} inputs, got {}", with the
// binding failures of the inputs (Type "input does not fit :in specification {}: {}", the
// tuple, collection and relation shape messages, resolve_entity_input's failures, the rule set's
// parse failure), or with the evaluation's or the projection's failure, unchanged. Nothing
// survives the call; nothing partial is returned.
[[nodiscard]] std::expected<QueryOutput, QueryEngineError> run_query(
    const ParsedQuery& query, std::span<const QueryInput> inputs, QueryOptions options);

}  // namespace tavoro::query
