#pragma once

#include "plan/form.hpp"
#include "tavoro/query/plan/query.hpp"

namespace tavoro::query::plan {

// The find specification from the elements of the :find value.
[[nodiscard]] Parsed<FindSpec> parse_find_spec(std::span<const core::EdnValue> items);

}  // namespace tavoro::query::plan
