// The view of a database value: which of its recorded datoms a reader sees.
#pragma once

#include <cstdint>
#include <string>

namespace tavoro::db {

enum class ViewKind : std::uint8_t { Current, AsOf, Since, History };

// Current: every (e, a, v) whose latest recorded datom is an assertion. AsOf(t): the same over
// the datoms of basis t and below. Since(t): the current datoms whose latest assertion has a
// basis above t. History: every recorded datom. `t` means nothing for Current and History.
struct View {
  ViewKind kind = ViewKind::Current;
  std::uint64_t t = 0;

  friend bool operator==(const View&, const View&) = default;
};

// "Current", "AsOf(5)", "Since(5)", "History", appended to `out`.
void debug_view(const View& view, std::string& out);

}  // namespace tavoro::db
