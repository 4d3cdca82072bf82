/*
 * Classifies EDN values as query terms, variables and binding forms. One symbol test,
 * is_variable_symbol, decides what counts as a variable for each parser, and `_` is the blank
 * where a blank is accepted. Binding vectors are told apart by shape first, then their elements go
 * through parse_binding_target.
 */
#include "tavoro/query/plan/term.hpp"

#include "plan/form.hpp"
#include "tavoro/core/message.hpp"

namespace tavoro::query {

using core::EdnKind;
using core::EdnValue;
using core::render_message;
using plan::is_ellipsis;
using plan::parse_each;
using plan::parse_failure;

// The pointer refers into this term's node, so it must not outlive the term or a change of its
// node; null means the term is not a variable.
const std::string* Term::variable_name() const noexcept {
  const auto* v = std::get_if<Variable>(&node);
  return v ? &v->name : nullptr;
}

const EdnValue* Term::constant_value() const noexcept {
  const auto* c = std::get_if<Constant>(&node);
  return c ? &c->value : nullptr;
}

bool is_variable_symbol(const EdnValue& value) noexcept {
  return plan::is_symbol_starting(value, '?');
}

// Cannot fail: whatever is neither a variable nor `_` becomes a constant, other symbols and
// collections included.
Term parse_term(const EdnValue& value) {
  if (is_variable_symbol(value)) return Term{Term::Variable{std::string(value.as_symbol())}};
  if (value.is_symbol("_")) return Term{Term::Blank{}};
  return Term{Term::Constant{value}};
}

std::expected<std::string, QueryEngineError> parse_variable(const EdnValue& value) {
  if (is_variable_symbol(value)) return std::string(value.as_symbol());
  return parse_failure(render_message("expected variable, got {}", value));
}

std::expected<BindingTarget, QueryEngineError> parse_binding_target(const EdnValue& value) {
  if (is_variable_symbol(value)) return BindingTarget(std::string(value.as_symbol()));
  // A default-constructed target stands for the blank.
  if (value.is_symbol("_")) return BindingTarget();
  return parse_failure(render_message("bad binding target {}", value));
}

namespace {

// `[?x ...]` gives Coll, `[[?a ?b]]` gives Rel and `[?a ?b]` gives Tuple. The ellipsis is tested
// first, so `[...]` alone fails on its size instead of being tried as a tuple.
std::expected<BindingForm, QueryEngineError> parse_binding_vector(const EdnValue& value) {
  const auto& items = value.items();
  if (!items.empty() && is_ellipsis(items.back())) {
    if (items.size() != 2) return parse_failure("collection binding takes one target");
    auto target = parse_binding_target(items.front());
    if (!target) return std::unexpected(std::move(target).error());
    return BindingForm{BindingForm::Coll{std::move(*target)}};
  }
  if (items.size() == 1 && items.front().is(EdnKind::Vector)) {
    auto targets = parse_each(items.front().items(), parse_binding_target);
    if (!targets) return std::unexpected(std::move(targets).error());
    return BindingForm{BindingForm::Rel{std::move(*targets)}};
  }
  // A nested vector beside other elements, as in `[[?a] ?b]`, reaches this point and fails as a
  // bad target.
  auto targets = parse_each(items, parse_binding_target);
  if (!targets) return std::unexpected(std::move(targets).error());
  return BindingForm{BindingForm::Tuple{std::move(*targets)}};
}

}  // namespace

std::expected<BindingForm, QueryEngineError> parse_binding_form(const EdnValue& value) {
  if (is_variable_symbol(value))
    return BindingForm{BindingForm::Scalar{std::string(value.as_symbol())}};
  if (value.is(EdnKind::Vector)) return parse_binding_vector(value);
  return parse_failure(render_message("bad binding form {}", value));
}

}  // namespace tavoro::query
