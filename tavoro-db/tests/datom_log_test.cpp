#include "tavoro/db/datom_log.hpp"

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

}  // namespace
}  // namespace tavoro::db
