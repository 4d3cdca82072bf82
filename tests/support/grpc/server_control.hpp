// A line protocol on a test server program's standard input and output, through which a test in
// another process reads what the server saw and waits for calls without sleeping:
//
//   calls                       -> one JSON line: [{"method", "authorization", "cancelled"}, ...]
//                                  (authorization null when the call carried none)
//   wait METHOD COUNT           -> "ok" once COUNT calls of METHOD have arrived, "timeout" after
//   wait METHOD COUNT cancelled    30 s; with "cancelled", once COUNT of them were cancelled
//
// A line it cannot read gets "error: {line}". Every answer is one line, flushed.
#pragma once

#include <istream>
#include <ostream>

#include "scripted_server.hpp"

namespace tavoro::testing {

// Answers commands from `in` on `out` until `in` ends.
void serve_control(ScriptedServer& server, std::istream& in, std::ostream& out);

}  // namespace tavoro::testing
