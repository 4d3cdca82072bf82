#include "pull/pull_entries.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "pull/pull_presentation.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/db/index_access.hpp"
#include "tavoro/query/exec/value_presentation.hpp"
#include "tavoro/query/query_values.hpp"

namespace tavoro::query::pulling {

using core::DatomKind;
using core::DatomValue;
using core::EdnEntry;
using core::EdnValue;
using core::EntityId;
using core::IndexKind;

namespace {

using Nesting = PullNesting::Kind;

// How many values a limit keeps.
std::uint64_t limit_count(const PullSpec* spec) {
  if (!spec) return kDefaultPullLimit;
  switch (spec->limit.kind) {
    case PullLimit::Kind::Default:
      return kDefaultPullLimit;
    case PullLimit::Kind::Unlimited:
      return std::numeric_limits<std::uint64_t>::max();
    case PullLimit::Kind::AtMost:
      break;
  }
  return spec->limit.n;
}

const EdnValue& entry_key(const PullSpec& spec) {
  return spec.entry_key;
}

// Makes `entry` an empty entry of `key`, its buffers kept.
void start_entry(const PullScope& scope, PendingEntry& entry, const EdnValue& key, bool single) {
  entry.key = scope.block.lend(key);
  entry.single = single;
  entry.values.clear();
  entry.shown.clear();
}

// The entry a spec's default gives when no value is left (false without a default).
bool default_entry(const PullScope& scope, const PullSpec* spec, PendingEntry& entry) {
  if (!spec || !spec->default_value) return false;
  start_entry(scope, entry, entry_key(*spec), true);
  entry.shown.push_back(scope.block.lend(*spec->default_value));
  return true;
}

// Shows every value of `entry` at once: none of them pulls a nested map.
void show_ready(PendingEntry& entry) {
  for (PendingValue& value : entry.values)
    entry.shown.push_back(std::move(value.ready));
  entry.values.clear();
}

// `pattern` for the next level of a recursion through `spec`: each Recurse spec of the same
// direction and attribute one level shallower. A recursion without depth changes nothing, so
// the pattern itself is shared then.
const PatternPlan& lowered(const PullScope& scope, const PatternPlan& plan, const PullSpec& spec) {
  const PatternRef& pattern = plan.pattern;
  auto same_recursion = [&spec](const PullSpec& s) {
    return s.nesting.kind == Nesting::Recurse && s.target.direction == spec.target.direction &&
           s.target.attribute == spec.target.attribute;
  };
  const bool counted = std::any_of(pattern->specs.begin(), pattern->specs.end(), [&](auto& s) {
    return same_recursion(s) && s.nesting.depth.has_value();
  });
  if (!counted) return plan;
  auto copy = std::make_shared<PullPattern>(*pattern);
  for (PullSpec& s : copy->specs) {
    if (same_recursion(s) && s.nesting.depth) --*s.nesting.depth;
  }
  return scope.plans.of(copy);
}

// The wildcard pattern a component reference expands with.
const PatternRef& component_pattern() {
  static const PatternRef pattern =
      std::make_shared<const PullPattern>(PullPattern{{}, true, true});
  return pattern;
}

// How one reference of a forward attribute is shown. `nested` is the plan of the maps the
// entry's references nest into, made on first need and shared by the entry's values.
PendingValue pull_nested_ref(const PullScope& scope, const PatternPlan& plan, const PullSpec* spec,
                             EntityId target, bool component, const PatternPlan*& nested) {
  auto shown_as_id = [&] { return PendingValue{id_map(scope, target), nullptr, target, false}; };
  if (scope.path.contains(target.value)) return shown_as_id();
  switch (spec ? spec->nesting.kind : Nesting::None) {
    case Nesting::None:
      if (!component) return shown_as_id();
      if (!nested) nested = &scope.plans.of(component_pattern());
      return PendingValue{{}, nested, target, true};
    case Nesting::Subpattern:
      if (!nested) nested = &scope.plans.of(spec->nesting.subpattern);
      return PendingValue{{}, nested, target, true};
    case Nesting::Recurse:
      break;
  }
  if (spec->nesting.depth == 0u) return shown_as_id();
  if (!nested) nested = &lowered(scope, plan, *spec);
  return PendingValue{{}, nested, target, true};
}

// A plain value as the walk shows it: texts built in the walk's block.
EdnValue shown_value(const PullScope& scope, const DatomValue& value) {
  if (value.is(DatomKind::Str)) return scope.block.str(value.as_str());
  return value_to_edn(scope.db, value);
}

EdnValue shown_value(const PullScope& scope, const Fact& fact) {
  if (!fact.stored) return shown_value(scope, *fact.presented);
  if (!fact.stored->referenced()) return shown_value(scope, fact.stored->value());
  const DatomValue& held = fact.stored->held_value();
  // The database holds the text for as long as the walk lives.
  if (held.is(DatomKind::Str)) return scope.texts.str(held.as_str());
  return shown_value(scope, held);
}

// Starts loading the first entries of `entity`.
void prefetch_entity(const PullScope& scope, EntityId entity) {
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kMaxLines = 8;
  const db::EntityRun run = scope.reader.entity_run(entity);
  const auto* bytes = reinterpret_cast<const char*>(run.head.data());
  const std::size_t size = std::min(run.head.size_bytes(), kLine * kMaxLines);
  for (std::size_t at = 0; at < size; at += kLine)
    __builtin_prefetch(bytes + at);
}

// Starts loading the entries of the entities `values` will pull, so that the lookups of one
// entry's entities overlap instead of waiting for memory one after another.
void prefetch_nested(const PullScope& scope, const std::vector<PendingValue>& values) {
  for (const PendingValue& value : values) {
    if (value.plan) prefetch_entity(scope, value.entity);
  }
}

// Calls fn(target) for the references among the first entries of `entity` that the plan's
// pattern will pull nested maps of.
template <class Fn>
void for_nested_refs(const PullScope& scope, const PatternPlan& plan, EntityId entity, Fn&& fn) {
  if (plan.nesting.empty()) return;
  for (const db::IndexEntry& entry : scope.reader.entity_run(entity).head) {
    if (entry.kind() == DatomKind::Ref && plan.nests_through(entry.a())) fn(EntityId{entry.slot()});
  }
}

}  // namespace

EdnValue ShownTexts::str(std::string_view text) {
  if (text.data() == nullptr) return block_.str(text);
  const std::uint64_t hash =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text.data())) *
      0x9E3779B97F4A7C15u;
  static_assert(std::tuple_size_v<decltype(slots_)> == 256, "the hash's top eight bits pick");
  Slot& slot = slots_[hash >> 56];
  if (slot.data != text.data() || slot.size != text.size()) {
    slot.value = block_.str(text);
    slot.data = text.data();
    slot.size = text.size();
  }
  return block_.lend(slot.value);
}

bool PullPath::insert(std::uint64_t entity) {
  if (contains(entity)) return false;
  if (spilled_) {
    long_.insert(entity);
  } else if (short_.size() < kInPlace) {
    short_.push_back(entity);
  } else {
    long_.insert(short_.begin(), short_.end());
    long_.insert(entity);
    short_.clear();
    spilled_ = true;
  }
  return true;
}

void PullPath::erase(std::uint64_t entity) noexcept {
  if (spilled_) {
    long_.erase(entity);
    if (long_.empty()) spilled_ = false;
    return;
  }
  // Entities leave the path in the reverse order of joining: the last is the usual one.
  for (std::size_t i = short_.size(); i-- > 0;) {
    if (short_[i] == entity) {
      short_.erase(short_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void PullPath::clear() noexcept {
  short_.clear();
  long_.clear();
  spilled_ = false;
}

void look_ahead(const PullScope& scope, const std::vector<PendingValue>& values, std::size_t at) {
  if (at < values.size() && values[at].plan)
    look_ahead(scope, *values[at].plan, values[at].entity, LookAhead::NestedEntries);
  if (at + 1 < values.size() && values[at + 1].plan)
    look_ahead(scope, *values[at + 1].plan, values[at + 1].entity, LookAhead::NestedPlaces);
}

void look_ahead(const PullScope& scope, const PatternPlan& plan, EntityId entity, LookAhead stage) {
  switch (stage) {
    case LookAhead::Entries:
      prefetch_entity(scope, entity);
      return;
    case LookAhead::NestedPlaces:
      for_nested_refs(scope, plan, entity,
                      [&](EntityId target) { scope.reader.prefetch_run(target); });
      return;
    case LookAhead::NestedEntries:
      for_nested_refs(scope, plan, entity,
                      [&](EntityId target) { prefetch_entity(scope, target); });
      return;
  }
}

namespace {

// The referrers of `entity` through `attribute`, in VAET order, at most `limit` of them but at
// least one when there is any (the emptiness test comes before the limit).
std::vector<EntityId> referrers(const PullScope& scope, EntityId entity, EntityId attribute,
                                std::uint64_t limit) {
  std::vector<EntityId> out;
  if (!pulled_attribute_visible(scope.view, attribute)) return out;
  db::IndexProbe probe;
  probe.a = attribute;
  probe.v.emplace(DatomValue::ref(entity));
  const std::uint64_t wanted = std::max<std::uint64_t>(limit, 1);
  for (auto r = db::scan_entries(scope.db, IndexKind::Vaet, probe);
       r.valid() && out.size() < wanted; r.next()) {
    out.push_back(r.entry().e());
  }
  return out;
}

}  // namespace

namespace {

// The facts of an entity whose values all show as stored, from its first run on: the entries
// themselves. Without a wildcard only the attributes the pattern names can show, so only theirs
// are kept, and the scan ends past the last of them.
void stored_facts(const PullScope& scope, EntityId entity, const PatternPlan& plan,
                  db::EntityRun run, std::vector<Fact>& facts) {
  const bool every = plan.pattern->wildcard;
  const std::vector<EntityId>& named = plan.forward;
  std::size_t next = 0;  // the first named attribute the scan has not passed
  for (;;) {
    for (const db::IndexEntry& entry : run.head) {
      if (!every) {
        while (next < named.size() && named[next] < entry.a())
          ++next;
        if (next == named.size()) return;
        if (named[next] != entry.a()) continue;
      }
      facts.push_back(Fact{entry.a(), &entry, nullptr});
    }
    if (!run.may_continue) return;
    run = scope.reader.next_run(entity, run);
  }
}

}  // namespace

std::expected<void, QueryEngineError> entity_facts(const PullScope& scope, EntityId entity,
                                                   const PatternPlan& plan,
                                                   std::vector<Fact>& facts,
                                                   std::vector<DatomValue>& presented) {
  facts.clear();
  presented.clear();
  // An entity's entries usually lie in one leaf, which the directory finds without a search;
  // the rest of a run that crosses leaves follows from the directory's links between leaves.
  db::EntityRun run = scope.reader.entity_run(entity);
  facts.reserve(run.head.size());
  // Nothing can fail when every value shows as stored.
  if (presents_as_stored(scope.view)) {
    stored_facts(scope, entity, plan, run, facts);
    return {};
  }
  for (;;) {
    for (const db::IndexEntry& entry : run.head) {
      auto value = present_pulled_value(scope.db, scope.view, entry.a(), entity, entry.value());
      if (!value) return std::unexpected(std::move(value).error());
      if (!*value) continue;
      facts.push_back(Fact{entry.a(), nullptr, nullptr});
      presented.push_back(std::move(**value));
    }
    if (!run.may_continue) break;
    run = scope.reader.next_run(entity, run);
  }
  // The values are all in place: facts may point at them now.
  for (std::size_t i = 0; i < facts.size(); ++i)
    facts[i].presented = &presented[i];
  return {};
}

void wildcard_attributes(const PullScope& scope, const PatternPlan& plan,
                         const std::vector<Fact>& facts, std::vector<EntityId>& out) {
  out.clear();
  std::optional<EntityId> last;
  for (const Fact& fact : facts) {
    if (fact.attribute == last) continue;
    last = fact.attribute;
    if (plan.names_forward(fact.attribute)) continue;
    if (!scope.db.idents->by_id.contains(fact.attribute)) continue;
    out.push_back(fact.attribute);
  }
}

bool forward_entry(const PullScope& scope, const PatternPlan& plan, const std::vector<Fact>& facts,
                   EntityId attribute, const AttributeTraits& traits, const PullSpec* spec,
                   PendingEntry& entry) {
  const bool is_ref = traits.is_ref;
  const bool many = traits.many;
  const bool component = traits.component;

  // Facts are in EAVT order, so each attribute's values are one run.
  auto first = std::lower_bound(facts.begin(), facts.end(), attribute,
                                [](const Fact& f, EntityId a) { return f.attribute < a; });
  auto last = std::upper_bound(first, facts.end(), attribute,
                               [](EntityId a, const Fact& f) { return a < f.attribute; });
  const std::uint64_t keep = std::min<std::uint64_t>(
      {static_cast<std::uint64_t>(last - first), limit_count(spec), many ? UINT64_MAX : 1});
  if (keep == 0) return default_entry(scope, spec, entry);

  start_entry(scope, entry,
              spec ? entry_key(*spec) : EdnValue::keyword(scope.db.idents->by_id.at(attribute)),
              !many);
  const auto kept = std::span(first, first + static_cast<std::ptrdiff_t>(keep));
  if (!is_ref) {
    for (const Fact& fact : kept)
      entry.shown.push_back(shown_value(scope, fact));
    return true;
  }
  entry.values.reserve(keep);
  const PatternPlan* nested = nullptr;
  for (const Fact& fact : kept) {
    if (fact.kind() == DatomKind::Ref) {
      entry.values.push_back(pull_nested_ref(scope, plan, spec, fact.ref(), component, nested));
    } else {
      entry.values.push_back(PendingValue{shown_value(scope, fact), nullptr, {}, false});
    }
  }
  if (nested == nullptr) {
    show_ready(entry);
  } else {
    prefetch_nested(scope, entry.values);
  }
  return true;
}

std::expected<bool, QueryEngineError> reverse_entry(const PullScope& scope, EntityId entity,
                                                    const PullSpec& spec,
                                                    const AttributeTraits& traits,
                                                    PendingEntry& entry) {
  const bool component = traits.component;
  const std::uint64_t limit = limit_count(&spec);
  std::vector<EntityId> found = referrers(scope, entity, spec.target.attribute, limit);
  if (found.empty()) return default_entry(scope, &spec, entry);
  if (found.size() > limit) found.resize(limit);
  // With :limit 0 a component spec has no first referrer to show, so it shows nothing.
  if (component && found.empty()) return false;
  if (!found.empty() && spec.nesting.kind == Nesting::Recurse) {
    return std::unexpected(QueryEngineError::parse("recursion is not supported on reverse refs"));
  }
  if (component) found.resize(1);
  start_entry(scope, entry, entry_key(spec), component);
  entry.values.reserve(found.size());
  const PatternPlan* nested =
      spec.nesting.kind == Nesting::Subpattern ? &scope.plans.of(spec.nesting.subpattern) : nullptr;
  for (EntityId r : found) {
    if (nested) {
      entry.values.push_back(PendingValue{{}, nested, r, false});
    } else {
      entry.shown.push_back(id_map(scope, r));
    }
  }
  return true;
}

std::expected<bool, QueryEngineError> pull_attribute(const PullScope& scope,
                                                     const PatternPlan& plan, EntityId entity,
                                                     const std::vector<Fact>& facts,
                                                     std::size_t spec_index, PendingEntry& entry) {
  const PullSpec& spec = plan.pattern->specs[spec_index];
  const AttributeTraits& traits = plan.traits[spec_index];
  if (spec.target.direction == PullTarget::Direction::Reverse) {
    return reverse_entry(scope, entity, spec, traits, entry);
  }
  return forward_entry(scope, plan, facts, spec.target.attribute, traits, &spec, entry);
}

AttributeTraits attribute_traits(const db::Db& db, EntityId attribute) {
  const auto record = db::attribute_by_id(db.schema, attribute);
  if (!record) return {};
  return {record->value_type == core::ValueType::Ref,
          record->cardinality == core::Cardinality::Many, record->is_component};
}

EdnValue id_value(EntityId entity) {
  constexpr auto kMaxLong = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return EdnValue::long_value(static_cast<std::int64_t>(std::min(entity.value, kMaxLong)));
}

EdnValue id_map(const PullScope& scope, EntityId entity) {
  EdnEntry entry{scope.block.lend(scope.db_id_key), id_value(entity)};
  return scope.block.map(std::span(&entry, 1));
}

EdnValue finish_entity(const PullScope& scope, std::vector<EdnEntry>& entries) {
  if (entries.empty()) return EdnValue::nil();
  const auto key_less = [](const EdnEntry& a, const EdnEntry& b) { return a.first < b.first; };
  // Most maps have a few entries: an insertion sort keeps equal keys in order without the
  // buffer of a stable sort.
  if (entries.size() > 16) {
    std::stable_sort(entries.begin(), entries.end(), key_less);
  } else {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      for (std::size_t j = i; j > 0 && key_less(entries[j], entries[j - 1]); --j)
        std::swap(entries[j], entries[j - 1]);
    }
  }
  auto kept = std::unique(entries.begin(), entries.end(),
                          [](const EdnEntry& a, const EdnEntry& b) { return a.first == b.first; });
  EdnValue map = scope.block.map(std::span(entries.begin(), kept));
  entries.clear();
  return map;
}

EdnEntry finish_entry(const PullScope& scope, PendingEntry& entry) {
  EdnEntry done{std::move(entry.key),
                entry.single ? std::move(entry.shown.front()) : scope.block.vector(entry.shown)};
  entry.values.clear();
  entry.shown.clear();
  return done;
}

}  // namespace tavoro::query::pulling
