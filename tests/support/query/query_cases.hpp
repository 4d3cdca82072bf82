// The query case runner: case files of EDN text, each a vector of case maps that describe a
// database, a query or pull over it, and the expected result or error message.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/core/edn.hpp"

namespace tavoro::testing {

struct CaseOutcome {
  enum class Status { Passed, Failed, Skipped };
  std::string name;
  Status status = Status::Passed;
  // Why the case failed, or the reason it is skipped.
  std::string detail;
};

// Runs one case map. A case with :skip "reason" is skipped without being run.
[[nodiscard]] CaseOutcome run_query_case(const core::EdnValue& test_case);

// Runs every case of the file's text. Fails with a message when the text is no vector of case
// maps with unique names.
[[nodiscard]] std::expected<std::vector<CaseOutcome>, std::string> run_case_text(
    std::string_view text);

// True when `actual` matches `expected` under the case comparison: a set expects the same
// members in any order of a vector, list or set; maps compare as sets of entries; both at any
// depth; everything else by EDN equality.
[[nodiscard]] bool case_value_matches(const core::EdnValue& expected, const core::EdnValue& actual);

// The command-line runner over the files named in argv: one line per failing case (and per
// unreadable file), then "N passed, N failed" (", N skipped" when any were). Returns the exit
// status: 0 when nothing failed.
int query_cases_main(int argc, char** argv);

}  // namespace tavoro::testing
