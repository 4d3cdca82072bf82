// QueryEngineError: the one error of every query-engine operation (parsing, planning,
// evaluation, builtins, aggregates, pull, projection). The first failure ends an operation and is
// handed up unchanged, so callers see the error of the first offending clause, element or value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tavoro/core/keyword.hpp"

namespace tavoro::query {

struct QueryEngineError {
  // The numeric values are the variants' stable tags.
  enum class Kind : std::uint8_t {
    Parse = 0,                 // `text`: what is malformed
    EdnParse = 1,              // `text`: the reader's message; `number`: the byte offset
    UnknownIdent = 2,          // `ident`: the keyword that names no ident
    UnknownSource = 3,         // `text`: the source name ($, $hist)
    UnboundVariable = 4,       // `text`: usually the variable name (?x)
    Arity = 5,                 // `text`
    Type = 6,                  // `text`
    Unsupported = 7,           // `text`
    FuelExhausted = 8,         //
    ProtectionUnreadable = 9,  // `number`: the protection class's entity id
  };

  Kind kind = Kind::Parse;
  std::string text;
  std::uint64_t number = 0;
  core::Keyword ident;

  [[nodiscard]] static QueryEngineError parse(std::string text) {
    return make(Kind::Parse, std::move(text));
  }
  [[nodiscard]] static QueryEngineError edn_parse(std::string message, std::uint64_t offset) {
    return make(Kind::EdnParse, std::move(message), offset);
  }
  [[nodiscard]] static QueryEngineError unknown_ident(core::Keyword keyword) {
    auto error = make(Kind::UnknownIdent);
    error.ident = std::move(keyword);
    return error;
  }
  [[nodiscard]] static QueryEngineError unknown_source(std::string name) {
    return make(Kind::UnknownSource, std::move(name));
  }
  [[nodiscard]] static QueryEngineError unbound_variable(std::string text) {
    return make(Kind::UnboundVariable, std::move(text));
  }
  [[nodiscard]] static QueryEngineError arity(std::string text) {
    return make(Kind::Arity, std::move(text));
  }
  [[nodiscard]] static QueryEngineError type(std::string text) {
    return make(Kind::Type, std::move(text));
  }
  [[nodiscard]] static QueryEngineError unsupported(std::string text) {
    return make(Kind::Unsupported, std::move(text));
  }
  [[nodiscard]] static QueryEngineError fuel_exhausted() { return make(Kind::FuelExhausted); }
  [[nodiscard]] static QueryEngineError protection_unreadable(std::uint64_t class_id) {
    return make(Kind::ProtectionUnreadable, {}, class_id);
  }

  // The fixed text of the variant: "query parse error: {}", "EDN parse error at offset {}: {}",
  // "unknown ident :a/b", ..., "query fuel exhausted". Text payloads go in as they are.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const QueryEngineError&, const QueryEngineError&) = default;

 private:
  static QueryEngineError make(Kind kind, std::string text = {}, std::uint64_t number = 0) {
    QueryEngineError error;
    error.kind = kind;
    error.text = std::move(text);
    error.number = number;
    return error;
  }
};

// Appends the error's message to `out`. A string sink cannot fail, so neither can this.
void display_query_error(const QueryEngineError& error, std::string& out);

}  // namespace tavoro::query

// "{}" on a QueryEngineError interpolates its message.
template <>
struct fmt::formatter<tavoro::query::QueryEngineError> : fmt::formatter<std::string_view> {
  auto format(const tavoro::query::QueryEngineError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
