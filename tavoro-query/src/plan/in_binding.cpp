// :in bindings: parsing, the debug form and the variables each binds.
#include "plan/form.hpp"
#include "tavoro/core/message.hpp"
#include "tavoro/query/plan/query_parser.hpp"

namespace tavoro::query {

using core::EdnKind;
using core::EdnValue;
using plan::parse_failure;
using plan::Parsed;

namespace {

// Gives unsupported values and symbols with an unknown prefix the same message.
Parsed<InBinding> bad_binding(const EdnValue& value) {
  return parse_failure(core::render_message("bad :in binding {}", value));
}

// The prefix picks the kind: $ or $db is a database, % on its own the rules, and ?x a scalar.
// Other symbols, such as x or %r, fail. The prefix stays part of the stored name.
Parsed<InBinding> parse_symbol_binding(const EdnValue& value) {
  const std::string text(value.as_symbol());
  if (text.starts_with('$')) return InBinding{InBinding::Db{text}};
  if (text == "%") return InBinding{InBinding::Rules{}};
  if (text.starts_with('?')) return InBinding{InBinding::Scalar{text}};
  return bad_binding(value);
}

// [?x ...] becomes a Coll, [[?x ?y]] a Rel and [?x ?y] a Tuple. The ellipsis is looked for first,
// since the Tuple case would hand it to parse_variable as a name.
Parsed<InBinding> parse_vector_binding(const EdnValue& value) {
  const auto& items = value.items();
  if (!items.empty() && plan::is_ellipsis(items.back())) {
    // The count includes the ellipsis, so exactly one variable may precede it.
    if (items.size() != 2) return parse_failure("collection binding takes one variable");
    auto var = parse_variable(items.front());
    if (!var) return std::unexpected(std::move(var).error());
    return InBinding{InBinding::Coll{std::move(*var)}};
  }
  // Only a vector nested alone makes a Rel; with siblings it goes to the Tuple walk, where each
  // element is parsed as a variable.
  if (items.size() == 1 && items.front().is(EdnKind::Vector)) {
    auto vars = plan::parse_each(items.front().items(), parse_variable);
    if (!vars) return std::unexpected(std::move(vars).error());
    return InBinding{InBinding::Rel{std::move(*vars)}};
  }
  // [?x] is a Tuple of one variable, not a Scalar, and an empty vector gives a Tuple with none.
  auto vars = plan::parse_each(items, parse_variable);
  if (!vars) return std::unexpected(std::move(vars).error());
  return InBinding{InBinding::Tuple{std::move(*vars)}};
}

// The separator is written before every name but the first, so an empty list prints as [].
void debug_names(std::span<const std::string> names, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    core::print_quoted(names[i], out);
  }
  out += ']';
}

void debug_named(std::string_view variant, std::string_view name, std::string& out) {
  out += variant;
  out += '(';
  core::print_quoted(name, out);
  out += ')';
}

// Differs from debug_named in the brackets inside the parentheses, so a Tuple of one name still
// reads as a list.
void debug_listed(std::string_view variant, std::span<const std::string> names, std::string& out) {
  out += variant;
  out += '(';
  debug_names(names, out);
  out += ')';
}

}  // namespace

// An empty symbol has no prefix to go by and falls through to the failure. The kind tests here let
// the helpers read the symbol or the items directly.
std::expected<InBinding, QueryEngineError> parse_in_binding(const EdnValue& value) {
  if (value.is(EdnKind::Symbol) && !value.as_symbol().empty()) {
    return parse_symbol_binding(value);
  }
  if (value.is(EdnKind::Vector)) return parse_vector_binding(value);
  return bad_binding(value);
}

// Appends to `out` and never clears it, so a caller can build a longer text around the binding.
void debug_in_binding(const InBinding& binding, std::string& out) {
  struct Visitor {
    std::string& out;
    void operator()(const InBinding::Db& b) const { debug_named("Db", b.name, out); }
    void operator()(const InBinding::Rules&) const { out += "Rules"; }
    void operator()(const InBinding::Scalar& b) const { debug_named("Scalar", b.var, out); }
    void operator()(const InBinding::Tuple& b) const { debug_listed("Tuple", b.vars, out); }
    void operator()(const InBinding::Coll& b) const { debug_named("Coll", b.var, out); }
    void operator()(const InBinding::Rel& b) const { debug_listed("Rel", b.vars, out); }
  };
  std::visit(Visitor{out}, binding.node);
}

// The spans point into `binding`, so they must not outlive it or a change to it; passing a
// temporary leaves them dangling after the full expression. Scalar and Coll present their one
// string as a span of length 1. Db and Rules bind no variables and give an empty span.
std::span<const std::string> in_binding_variables(const InBinding& binding) noexcept {
  struct Visitor {
    std::span<const std::string> operator()(const InBinding::Db&) const { return {}; }
    std::span<const std::string> operator()(const InBinding::Rules&) const { return {}; }
    std::span<const std::string> operator()(const InBinding::Scalar& b) const {
      return {&b.var, 1};
    }
    std::span<const std::string> operator()(const InBinding::Tuple& b) const { return b.vars; }
    std::span<const std::string> operator()(const InBinding::Coll& b) const { return {&b.var, 1}; }
    std::span<const std::string> operator()(const InBinding::Rel& b) const { return b.vars; }
  };
  return std::visit(Visitor{}, binding.node);
}

}  // namespace tavoro::query
