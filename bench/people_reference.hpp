// Hand-written answers to the people benchmark's queries: plain loops over the index ranges of
// the database value, no query engine. They set the pace the engine is measured against. Each
// returns the number of result rows the engine's query yields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavoro/db/index_access.hpp"

namespace tavoro::testing::reference {

using core::DatomValue;
using core::EntityId;
using core::IndexKind;
using db::IndexProbe;

// The attribute entities of the people database (installed in keyword order).
inline constexpr EntityId kAge{100};
inline constexpr EntityId kCity{101};
inline constexpr EntityId kFriend{102};
inline constexpr EntityId kId{103};
inline constexpr EntityId kManager{104};
inline constexpr EntityId kName{105};

inline IndexProbe probe(std::optional<EntityId> e, std::optional<EntityId> a,
                        std::optional<DatomValue> v = std::nullopt) {
  IndexProbe p;
  p.e = e;
  p.a = a;
  if (v) p.v.emplace(std::move(*v));
  return p;
}

// The entities whose attribute `a` holds `v`, through AVET.
inline std::vector<std::uint64_t> entities_with(const db::Db& database, EntityId a, DatomValue v) {
  std::vector<std::uint64_t> out;
  for (auto r = db::scan_entries(database, IndexKind::Avet, probe(std::nullopt, a, std::move(v)));
       r.valid(); r.next())
    out.push_back(r.entry().e().value);
  return out;
}

// The EAVT run of (e, a).
inline db::EntryRange values_of(const db::Db& database, std::uint64_t e, EntityId a) {
  return db::scan_entries(database, IndexKind::Eavt, probe(EntityId{e}, a));
}

// [:find ?e ?a :where [?e :person/name "Ivan"] [?e :person/age ?a]]
inline std::size_t ivan_ages(const db::Db& database) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> rows;
  for (const auto e : entities_with(database, kName, DatomValue::str("Ivan"))) {
    for (auto r = values_of(database, e, kAge); r.valid(); r.next())
      rows.emplace(e, r.entry().slot());
  }
  return rows.size();
}

// Ivan's friends older than 50 with their cities.
inline std::size_t older_friends_cities(const db::Db& database) {
  const auto fifty = db::scalar_slot(DatomValue::long_value(50));
  std::set<std::tuple<std::uint64_t, std::uint64_t, const DatomValue*>> rows;
  for (const auto e : entities_with(database, kName, DatomValue::str("Ivan"))) {
    for (auto f = values_of(database, e, kFriend); f.valid(); f.next()) {
      const std::uint64_t friend_id = f.entry().slot();
      for (auto age = values_of(database, friend_id, kAge); age.valid(); age.next()) {
        if (age.entry().slot() <= fifty) continue;
        for (auto c = values_of(database, friend_id, kCity); c.valid(); c.next())
          rows.emplace(e, friend_id, &c.entry().held_value());
      }
    }
  }
  return rows.size();
}

// [:find ?c (count ?e) (max ?a) :where [?e :person/city ?c] [?e :person/age ?a]]: both AEVT
// runs are sorted by entity, so one merge pass joins them.
inline std::size_t city_aggregates(const db::Db& database) {
  struct Group {
    std::uint64_t count = 0;
    std::uint64_t max_age = 0;
  };
  std::unordered_map<const DatomValue*, Group> groups;
  auto cities = db::attribute_entries(database, IndexKind::Aevt, kCity);
  auto ages = db::attribute_entries(database, IndexKind::Aevt, kAge);
  while (cities.valid() && ages.valid()) {
    const auto ce = cities.entry().e().value;
    const auto ae = ages.entry().e().value;
    if (ce < ae) {
      cities.seek(probe(EntityId{ae}, kCity));
    } else if (ae < ce) {
      ages.seek(probe(EntityId{ce}, kAge));
    } else {
      Group& g = groups[&cities.entry().held_value()];
      ++g.count;
      g.max_age = std::max(g.max_age, ages.entry().slot());
      cities.next();
      ages.next();
    }
  }
  // Equal city texts held twice would be two groups; fold them by text.
  std::set<std::string_view> names;
  for (const auto& [city, group] : groups)
    names.insert(city->as_str());
  return names.size();
}

// [:find ?e :where [?m :person/id 1] (reports ?m ?e)]: every report below person 1, through the
// VAET runs of :person/manager.
inline std::size_t reports_to_one(const db::Db& database) {
  std::set<std::uint64_t> seen;
  for (const auto m : entities_with(database, kId, DatomValue::long_value(1))) {
    std::vector<std::uint64_t> todo{m};
    while (!todo.empty()) {
      const std::uint64_t boss = todo.back();
      todo.pop_back();
      const IndexProbe under = probe(std::nullopt, kManager, DatomValue::ref(EntityId{boss}));
      for (auto r = db::scan_entries(database, IndexKind::Vaet, under); r.valid(); r.next()) {
        if (seen.insert(r.entry().e().value).second) todo.push_back(r.entry().e().value);
      }
    }
  }
  return seen.size();
}

// [:find ?f :where [?p :person/id 0] (reachable ?p ?f)] as the engine's memoised naive
// fixpoint runs it: one call pattern per person, a pattern cut off while it is under
// evaluation or once evaluated in the running pass, passes until one adds nothing. Memo sets
// are sorted vectors of entity ids.
class Reachability {
 public:
  explicit Reachability(const db::Db& database) : db_(database) {}

  std::size_t run() {
    const auto start = entities_with(db_, kId, DatomValue::long_value(0));
    if (start.empty()) return 0;
    do {
      changed_ = false;
      ++pass_;
      evaluate(start.front());
      ++passes_;
    } while (changed_);
    return memo_[start.front()].tuples.size();
  }
  [[nodiscard]] std::uint64_t passes() const noexcept { return passes_; }

 private:
  struct Entry {
    std::vector<std::uint64_t> tuples;
    std::uint64_t pass = 0;
    bool active = false;
  };

  // Explicit stack: the person, its friends, the next friend to call, and what the second
  // definition derived so far (stored when the body is done, as the engine stores).
  struct Frame {
    std::uint64_t person;
    std::vector<std::uint64_t> friends;
    std::size_t next = 0;
    std::vector<std::uint64_t> derived;
  };

  std::vector<std::uint64_t> friends_of(std::uint64_t person) const {
    std::vector<std::uint64_t> out;
    for (auto r = values_of(db_, person, kFriend); r.valid(); r.next())
      out.push_back(r.entry().slot());
    return out;
  }

  bool enter(std::uint64_t person, std::vector<Frame>& stack) {
    Entry& entry = memo_[person];
    if (entry.active || entry.pass == pass_) return false;
    entry.pass = pass_;
    entry.active = true;
    stack.push_back({person, friends_of(person), 0, {}});
    // First definition: the direct friends.
    add(person, stack.back().friends);
    return true;
  }

  void add(std::uint64_t person, const std::vector<std::uint64_t>& found) {
    auto& tuples = memo_[person].tuples;
    const std::size_t before = tuples.size();
    std::vector<std::uint64_t> merged;
    std::vector<std::uint64_t> sorted = found;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::set_union(tuples.begin(), tuples.end(), sorted.begin(), sorted.end(),
                   std::back_inserter(merged));
    tuples = std::move(merged);
    if (tuples.size() != before) changed_ = true;
  }

  void collect(Frame& frame, std::uint64_t callee) {
    const auto& tuples = memo_[callee].tuples;
    frame.derived.insert(frame.derived.end(), tuples.begin(), tuples.end());
  }

  void evaluate(std::uint64_t root) {
    std::vector<Frame> stack;
    enter(root, stack);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.friends.size()) {
        const std::uint64_t callee = top.friends[top.next++];
        // A call that is not evaluated reads the memo as it stands, right away.
        if (!enter(callee, stack)) collect(top, callee);
        continue;
      }
      // Second definition: everything the friends reach.
      const Frame done = std::move(stack.back());
      stack.pop_back();
      memo_[done.person].active = false;
      add(done.person, done.derived);
      if (!stack.empty()) collect(stack.back(), done.person);
    }
  }

  const db::Db& db_;
  std::unordered_map<std::uint64_t, Entry> memo_;
  std::uint64_t pass_ = 0;
  std::uint64_t passes_ = 0;
  bool changed_ = false;
};

}  // namespace tavoro::testing::reference
