/*
 * Appends a view's name to out, keeping what out already holds, with t in parentheses for the two
 * kinds that print it.
 */
#include "tavoro/db/view.hpp"

#include <fmt/format.h>

namespace tavoro::db {

void debug_view(const View& view, std::string& out) {
  switch (view.kind) {
    case ViewKind::Current:
      out += "Current";
      return;
    case ViewKind::AsOf:
      out += fmt::format("AsOf({})", view.t);
      return;
    case ViewKind::Since:
      out += fmt::format("Since({})", view.t);
      return;
    case ViewKind::History:
      out += "History";
      return;
  }
}

}  // namespace tavoro::db
