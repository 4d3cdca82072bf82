// Runs of one attribute asked for in ascending entity order, against the EAVT range of each
// entity read on its own: targets next to each other, repeated, far apart within a leaf and
// leaves away, runs that end inside a leaf, at its end or past it, and entities with no run.
#include "exec/entity_runs.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "clause_fixture.hpp"
#include "tavoro/core/index_key.hpp"
#include "tavoro/db/index_access.hpp"

namespace tavoro::query {
namespace {

using core::Datom;
using core::DatomValue;
using core::EntityId;
using testing::People;

std::vector<Datom> datoms_of(std::span<const db::IndexEntry> entries) {
  std::vector<Datom> out;
  for (const db::IndexEntry& entry : entries)
    out.push_back(entry.datom());
  return out;
}

// The entity's entries of `attribute`, those holding `value` when given.
std::vector<Datom> brute_run(const db::Db& db, EntityId entity, EntityId attribute,
                             const DatomValue* value) {
  db::IndexProbe probe{entity, attribute, {}};
  if (value != nullptr) probe.v.emplace(*value);
  std::vector<Datom> out;
  for (auto range = db::scan_entries(db, core::IndexKind::Eavt, probe); range.valid(); range.next())
    out.push_back(range.entry().datom());
  return out;
}

TEST(EntityRuns, AscendingLookupsMatchEachEntitysRange) {
  const People people;
  std::mt19937_64 rng(15);
  std::vector<Datom> datoms;
  for (std::uint64_t e = 5000; e < 6500; ++e) {
    // Mostly one age, some none or several; one run far longer than a leaf.
    const std::uint64_t ages =
        e == 5800 ? 150 : std::vector<std::uint64_t>{0, 1, 1, 1, 2, 3}[rng() % 6];
    for (std::uint64_t k = 0; k < ages; ++k) {
      const auto age = static_cast<std::int64_t>(k * 3 + rng() % 3);
      datoms.push_back(People::add(EntityId{e}, testing::kAge, DatomValue::long_value(age), 3));
    }
  }
  const db::Db db = db::apply_datoms(people.db, 3, datoms);
  const DatomValue one = DatomValue::long_value(1);
  for (const DatomValue* value : {static_cast<const DatomValue*>(nullptr), &one}) {
    for (std::uint64_t max_gap : {1, 6, 40, 400}) {
      SCOPED_TRACE(::testing::Message()
                   << "max gap " << max_gap << ", value " << (value != nullptr));
      EntityRuns runs(db, testing::kAge, value);
      std::size_t found = 0;
      // From below the fixture's own entities to past the last run; a gap of 0 asks again.
      for (std::uint64_t e = 20; e < 6600; e += rng() % (max_gap + 1)) {
        const std::vector<Datom> run = datoms_of(runs.run(EntityId{e}));
        const std::vector<Datom> expected = brute_run(db, EntityId{e}, testing::kAge, value);
        ASSERT_EQ(run, expected) << "entity " << e;
        found += run.empty() ? 0 : 1;
      }
      EXPECT_GT(found, 0u);
    }
  }
}

}  // namespace
}  // namespace tavoro::query
