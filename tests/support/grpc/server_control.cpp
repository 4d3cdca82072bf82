/*
 * Turns each input line into one answer line, so that a test can drive the server from another
 * process. serve_control takes the first word as the command, and calls_line or wait_line builds
 * the answer from the calls the server has recorded. An empty answer is the sign for an unreadable
 * command, so wait_line needs no error path of its own.
 */
#include "server_control.hpp"

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tavoro::testing {
namespace {

std::string calls_line(const ScriptedServer& server) {
  auto out = nlohmann::json::array();
  for (const RecordedCall& call : server.calls()) {
    nlohmann::json authorization = nullptr;
    if (call.authorization) authorization = *call.authorization;
    out.push_back(
        {{"method", call.method}, {"authorization", authorization}, {"cancelled", call.cancelled}});
  }
  return out.dump();
}

// "ok", "timeout", or nothing when `words` is no wait command.
std::string wait_line(ScriptedServer& server, std::istringstream& words) {
  std::string method;
  std::size_t count = 0;
  std::string flag;
  // A missing METHOD, or a COUNT that does not parse as a number, fails the extraction and gives
  // the empty answer.
  if (!(words >> method >> count)) return {};
  words >> flag;
  if (!flag.empty() && flag != "cancelled") return {};
  const bool cancelled_only = !flag.empty();
  const bool reached = server.wait_for([&](const std::vector<RecordedCall>& calls) {
    const auto seen = std::count_if(calls.begin(), calls.end(), [&](const RecordedCall& call) {
      return call.method == method && (!cancelled_only || call.cancelled);
    });
    // Reaching COUNT is enough: three matching calls satisfy COUNT 2, and COUNT 0 holds for an
    // empty log.
    return static_cast<std::size_t>(seen) >= count;
  });
  return reached ? "ok" : "timeout";
}

}  // namespace

void serve_control(ScriptedServer& server, std::istream& in, std::ostream& out) {
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string answer;
    if (command == "calls") {
      answer = calls_line(server);
    } else if (command == "wait") {
      answer = wait_line(server, words);
    }
    if (answer.empty()) answer = "error: " + line;
    // std::endl flushes, which the other process depends on, as it may be blocked reading this
    // answer.
    out << answer << std::endl;
  }
}

}  // namespace tavoro::testing
