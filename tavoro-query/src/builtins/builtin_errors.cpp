/*
 * Builds the arity and type errors that the builtins return as values instead of throwing, worded
 * around the builtin's name where the caller passes one.
 */
#include "builtins/builtin_ops.hpp"
#include "tavoro/core/message.hpp"

namespace tavoro::query::builtins {

QueryEngineError wrong_arity(std::string_view name) {
  return QueryEngineError::arity(core::render_message("wrong number of arguments to {}", name));
}

QueryEngineError not_applicable(std::string_view name, Args args) {
  std::string text(name);
  text += " cannot be applied to ";
  // Appends after the phrase already in text, so the name stays in front.
  core::debug_datom_values(args, text);
  return QueryEngineError::type(std::move(text));
}

QueryEngineError overflowed(std::string_view name) {
  return QueryEngineError::type(core::render_message("{} overflowed", name));
}

QueryEngineError division_by_zero() {
  return QueryEngineError::type("division by zero");
}

}  // namespace tavoro::query::builtins
