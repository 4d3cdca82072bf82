#include "tavoro/db/datom_log.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavoro::db {
namespace {

using core::Datom;
using core::DatomValue;
using core::EntityId;

std::vector<Datom> every_variant(std::uint64_t t) {
  const EntityId e{(std::uint64_t{2} << 42) | t}, a{100}, tx = EntityId::tx_entity(t);
  core::Sealed sealed{EntityId{9}, 1, core::ValueType::Str,
                      core::SharedBytes(std::string("\0b", 2))};
  return {{e, a, DatomValue::boolean(true), tx, true},
          {e, a, DatomValue::long_value(-5), tx, false},
          {e, a, DatomValue::double_value(-0.0), tx, true},
          {e, a, DatomValue::instant(1700), tx, true},
          {e, a, DatomValue::uuid({1, 2}), tx, true},
          {e, a, DatomValue::keyword(12), tx, true},
          {e, a, DatomValue::str(std::string("x\0y", 3)), tx, true},
          {e, a, DatomValue::bytes(std::string_view("")), tx, true},
          {e, a, DatomValue::ref(EntityId{77}), tx, true},
          {e, a, DatomValue::sealed(sealed), tx, false}};
}

TEST(DatomLog, KeepsDatomsInOrderAndOldVersionsUnchanged) {
  DatomLog log;
  std::vector<Datom> first = every_variant(1);
  // The given datoms go away before the log is read: it holds its own values.
  log.append(every_variant(1));
  DatomLog old = log;
  for (int i = 0; i < 40; ++i)
    log.push_back(every_variant(2)[static_cast<std::size_t>(i % 10)]);
  ASSERT_EQ(old.size(), first.size());
  ASSERT_EQ(log.size(), first.size() + 40);
  std::size_t i = 0;
  for (const SharedDatom& d : old)
    EXPECT_EQ(*d, first[i++]);
  for (std::size_t j = 0; j < log.size(); ++j) {
    Datom want = j < first.size() ? first[j] : every_variant(2)[(j - first.size()) % 10];
    EXPECT_EQ(*log[j], want) << j;
  }
}

TEST(DatomLog, EqualReferencedValuesShareOneSlot) {
  DatomLog log;
  log.append(every_variant(1));
  DatomLog other = log;
  other.append(every_variant(2));
  log.append(every_variant(3));
  // Entries of equal values compare by slot alone, across the versions of one log.
  for (std::size_t j = 0; j < 10; ++j) {
    EXPECT_EQ(log.entries()[j].slot(), log.entries()[j + 10].slot()) << j;
    EXPECT_EQ(other.entries()[j + 10].slot(), log.entries()[j + 10].slot()) << j;
  }
}

// Datoms whose fields spread from one value to the whole 64-bit range, so packed runs take
// every width from none to 64 bits, wide tx values included.
Datom random_datom(std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t narrow) {
    switch (rng() % 3) {
      case 0:
        return narrow;
      case 1:
        return narrow + rng() % 1000;
      default:
        return rng();
    }
  };
  EntityId e{pick(7)}, a{pick(100)}, tx{pick(EntityId::tx_entity(3).value)};
  const auto i = static_cast<std::int64_t>(pick(5));
  const auto variants = every_variant(1 + rng() % 3);
  Datom d = variants[rng() % variants.size()];
  switch (rng() % 4) {
    case 0:
      d.v = DatomValue::long_value(i);
      break;
    case 1:
      d.v = DatomValue::ref(EntityId{pick(9)});
      break;
    case 2:
      d.v = DatomValue::str(std::to_string(rng() % 50));
      break;
    default:
      break;
  }
  return {e, a, d.v, tx, rng() % 2 == 0};
}

TEST(DatomLog, PackedRunsReadBackEveryFieldAtEveryPosition) {
  std::mt19937_64 rng(11);
  std::vector<Datom> all;
  DatomLog log;
  std::vector<std::pair<DatomLog, std::size_t>> versions;
  while (all.size() < 5 * DatomLog::kChunk + 37) {
    // The third append, of many runs, places its runs in shared blocks, sealed in ranges side by
    // side, after a part-filled rest.
    std::vector<Datom> batch(versions.size() == 2 ? 260 * DatomLog::kChunk + 5 : rng() % 700);
    for (Datom& d : batch)
      d = random_datom(rng);
    log.append(batch);
    all.insert(all.end(), batch.begin(), batch.end());
    versions.emplace_back(log, all.size());
  }
  for (const auto& [version, size] : versions) {
    ASSERT_EQ(version.size(), size);
    std::size_t i = 0;
    for (const SharedDatom& d : version)
      ASSERT_EQ(*d, all[i++]) << i;
    EXPECT_EQ(i, size);
  }
  // Positions inside a run, at its ends and in the unpacked rest, read directly and by cursor.
  auto entries = log.entries();
  for (std::size_t at : {std::size_t{0}, DatomLog::kChunk - 1, DatomLog::kChunk,
                         3 * DatomLog::kChunk + 65, all.size() - 1, all.size() - 36}) {
    EXPECT_EQ(*log[at], all[at]) << at;
    EXPECT_EQ(entries[at].datom(), all[at]) << at;
    std::size_t j = at;
    for (auto c = entries.from(at); c != entries.end(); ++c)
      ASSERT_EQ((*c).datom(), all[j++]) << at;
  }
}

}  // namespace
}  // namespace tavoro::db
