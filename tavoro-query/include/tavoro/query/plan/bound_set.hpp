// The variables the planner treats as bound while it orders a conjunction of clauses.
#pragma once

#include <functional>
#include <set>
#include <string>

namespace tavoro::query {

// Variable names with their leading "?"; heterogeneous lookup by string_view.
using BoundSet = std::set<std::string, std::less<>>;

}  // namespace tavoro::query
