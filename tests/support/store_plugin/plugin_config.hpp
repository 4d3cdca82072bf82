// The test plugin's configuration: a flat JSON object whose keys choose how its stores behave.
// The host hands the configuration over as compact JSON text; the plugin reads it with this small
// reader so that it needs nothing but the interface header and the standard library.
//
// Keys (all optional):
//   "name"        string  the store's name: stores opened with one name share their data, and
//                         open_existing finds only names opened before
//   "pending"     bool    every future answers pending first and is woken from another thread
//   "hang"        bool    every store future stays pending until it is dropped
//   "panic"       bool    every store future panics
//   "error"       string  every store operation fails with this text
//   "open_error"  string  open and open_existing fail with this text
//   "open_panic"  bool    the future of open panics
//   "put_id"      string  "upper": put answers upper-case ids; "short": 63 digits
//   "list_invalid" string a listing gives this text as its second id
//   "next_error"  string  a listing's second call of next fails with this text
//   "next_panic"  bool    a listing's second call of next panics
//   "log"         bool    open logs an info event, every put a debug event
//   "modified_at" number  modified_at of a present blob gives this many milliseconds
//   "short_table" bool    the store's table ends before list_roots
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavoro_test_plugin {

struct PluginConfig {
  std::string name;
  bool pending = false;
  bool hang = false;
  bool panic = false;
  std::optional<std::string> error;
  std::optional<std::string> open_error;
  bool open_panic = false;
  std::string put_id;
  std::optional<std::string> list_invalid;
  std::optional<std::string> next_error;
  bool next_panic = false;
  bool log = false;
  std::optional<std::uint64_t> modified_at;
  bool short_table = false;
};

// Reads the configuration; none when the text is not a flat JSON object of strings, numbers and
// booleans. Unknown keys are ignored.
std::optional<PluginConfig> read_plugin_config(const std::string& text);

}  // namespace tavoro_test_plugin
