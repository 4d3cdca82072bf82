// :find: the result shape and its elements.
#include "plan/find_spec_parser.hpp"

#include "tavoro/core/message.hpp"
#include "tavoro/query/plan/query_parser.hpp"

namespace tavoro::query {

using core::EdnKind;
using core::EdnValue;
using core::render_message;
using plan::parse_failure;
using plan::Parsed;

// Any alternative other than Variable must have a `var` member, or this does not compile. The
// reference points into the element and is valid only while that element lives unchanged.
const std::string& FindElement::variable() const noexcept {
  return std::visit(
      [](const auto& e) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Variable>) {
          return e.name;
        } else {
          return e.var;
        }
      },
      node);
}

namespace {

// `call` still includes the symbol pull, hence three elements for (pull ?e pattern). The pattern
// is stored as the raw value and is not examined here.
Parsed<FindElement> parse_pull_element(std::span<const EdnValue> call) {
  if (call.size() != 3) return parse_failure("pull takes an entity variable and a pattern");
  auto var = parse_variable(call[1]);
  if (!var) return std::unexpected(std::move(var).error());
  return FindElement{FindElement::Pull{std::move(*var), call[2]}};
}

// (max ?x) has two elements and leaves the count absent; (max 3 ?x) has three and gives count 3.
// Three elements without a Long in the middle fail as malformed. The name is passed on as written.
Parsed<FindElement> parse_aggregate_element(std::span<const EdnValue> call) {
  const std::string_view name = call.front().as_symbol();
  std::optional<std::int64_t> count;
  if (call.size() == 3 && call[1].is(EdnKind::Long)) {
    count = call[1].as_long();
  } else if (call.size() != 2) {
    return parse_failure(render_message("malformed aggregate ({} \u2026)", name));
  }
  auto var = parse_variable(call.back());
  if (!var) return std::unexpected(std::move(var).error());
  return FindElement{FindElement::Aggregate{std::string(name), count, std::move(*var)}};
}

// Every symbol but pull is taken as an aggregate name. parse_aggregate_element reads the front as
// a symbol without a test, relying on the checks made here.
Parsed<FindElement> parse_find_call(std::span<const EdnValue> call) {
  if (call.empty()) return parse_failure("empty find call");
  if (!call.front().is(EdnKind::Symbol)) return parse_failure("find call must start with a symbol");
  if (call.front().is_symbol("pull")) return parse_pull_element(call);
  return parse_aggregate_element(call);
}

// Serves Scalar and Collection, whose specs hold exactly one element.
Parsed<FindSpec> single_element(QueryShape shape, const EdnValue& value) {
  auto element = parse_find_element(value);
  if (!element) return std::unexpected(std::move(element).error());
  FindSpec spec{shape, {}};
  spec.elements.push_back(std::move(*element));
  return spec;
}

Parsed<FindSpec> element_list(QueryShape shape, std::span<const EdnValue> items) {
  auto elements = plan::parse_each(items, parse_find_element);
  if (!elements) return std::unexpected(std::move(elements).error());
  return FindSpec{shape, std::move(*elements)};
}

}  // namespace

// A find element is either a bare variable or a call in a list; any other value fails with its
// text in the message.
std::expected<FindElement, QueryEngineError> parse_find_element(const EdnValue& value) {
  if (is_variable_symbol(value))
    return FindElement{FindElement::Variable{std::string(value.as_symbol())}};
  if (value.is(EdnKind::List)) return parse_find_call(value.items());
  return parse_failure(render_message("bad find element {}", value));
}

namespace plan {

// Narrow shapes are tried before the general one. As :find values, [?x .] is a Scalar, [[?x ...]]
// a Collection, [[?x ?y]] a Tuple and [?x ?y] a Relation.
Parsed<FindSpec> parse_find_spec(std::span<const EdnValue> items) {
  // Must come before the Relation case, which would treat the full stop as a second find element.
  if (items.size() == 2 && items[1].is_symbol(".")) {
    return single_element(QueryShape::Scalar, items[0]);
  }
  if (items.size() == 1 && items[0].is(EdnKind::Vector)) {
    const auto& inner = items[0].items();
    if (!inner.empty() && is_ellipsis(inner.back())) {
      // The size includes the ellipsis, so [?x ...] passes with 2, while [?x ?y ...] with 3 and a
      // lone [...] with 1 fail.
      if (inner.size() != 2) return parse_failure("collection find takes one element");
      return single_element(QueryShape::Collection, inner[0]);
    }
    return element_list(QueryShape::Tuple, inner);
  }
  if (items.empty()) return parse_failure(":find requires at least one element");
  return element_list(QueryShape::Relation, items);
}

}  // namespace plan

}  // namespace tavoro::query
