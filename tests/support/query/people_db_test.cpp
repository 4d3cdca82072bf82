/*
 * Pins the generated people to known values and checks that they survive the trip into a database.
 * The first test compares raw draws and ten whole people with fixed tables; the second builds a
 * database from the same ten and reads schema and values back through idents, lookup refs and
 * entity reads.
 */
#include "people_db.hpp"

#include <gtest/gtest.h>

#include "tavoro/db/db_indexes.hpp"
#include "tavoro/db/idents.hpp"

namespace tavoro::testing {
namespace {

using core::EntityId;

TEST(PeopleDb, GeneratorDrawsTheSeededSequence) {
  // The first draws of seed 42, worked out by hand from the generator's definition.
  Mulberry32 random(42);
  // These three draws become person 0 below: floor(0.6011 * 20) = 12 is Boris, floor(0.4483 * 100)
  // = 44 the age, floor(0.8525 * 50) = 42 the city.
  EXPECT_DOUBLE_EQ(random.next(), 0.6011037519201636);
  EXPECT_DOUBLE_EQ(random.next(), 0.44829055899754167);
  EXPECT_DOUBLE_EQ(random.next(), 0.8524657934904099);

  struct Expected {
    const char* name;
    std::int64_t age;
    const char* city;
    std::array<std::int64_t, 3> friends;
  };
  const Expected expected[] = {
      {"Boris", 44, "city-42", {6, 1, 5}}, {"Olga", 62, "city-43", {4, 2, 8}},
      {"Yuri", 30, "city-09", {5, 6, 0}},  {"Darya", 83, "city-02", {5, 0, 2}},
      {"Petr", 18, "city-39", {5, 0, 1}},  {"Gleb", 48, "city-40", {3, 4, 0}},
      {"Petr", 55, "city-29", {2, 3, 7}},  {"Roman", 50, "city-10", {2, 0, 6}},
      {"Vera", 69, "city-46", {0, 9, 4}},  {"Irina", 13, "city-05", {0, 3, 4}},
  };
  const std::vector<Person> people = generate_people(10);
  ASSERT_EQ(people.size(), std::size(expected));
  for (std::size_t i = 0; i < people.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(people[i].id, static_cast<std::int64_t>(i));
    EXPECT_EQ(people[i].name, expected[i].name);
    EXPECT_EQ(people[i].age, expected[i].age);
    EXPECT_EQ(people[i].city, expected[i].city);
    EXPECT_EQ(people[i].friends, expected[i].friends);
  }
  // Checks both ends of the first group of eight: (1 - 1) / 8 and (8 - 1) / 8 are 0, while (9 - 1)
  // / 8 is 1.
  EXPECT_FALSE(people[0].manager);
  EXPECT_EQ(people[1].manager, 0);
  EXPECT_EQ(people[8].manager, 0);
  EXPECT_EQ(people[9].manager, 1);
}

TEST(PeopleDb, SchemaIsDerivedFromItsDatomsAndPeopleAreStored) {
  const std::vector<Person> people = generate_people(10);
  const db::Db db = build_people_db(people);
  EXPECT_EQ(db.basis_t, 2u);

  // Goes from keyword to entity to attribute, so it also covers the ident table. EXPECT_TRUE is
  // used because ASSERT_TRUE cannot stand in a lambda that returns a value.
  const auto attribute = [&](const char* name) {
    const auto id = db::lookup_ident(*db.idents, core::make_keyword("person", name));
    EXPECT_TRUE(id) << name;
    return db.schema.attrs.at(id.value_or(EntityId{}));
  };
  EXPECT_EQ(attribute("age").id, EntityId{100});
  EXPECT_EQ(attribute("name").id, EntityId{105});
  EXPECT_EQ(attribute("id").unique, core::Unique::Identity);
  EXPECT_TRUE(attribute("name").indexed);
  EXPECT_EQ(attribute("friend").value_type, core::ValueType::Ref);
  EXPECT_EQ(attribute("friend").cardinality, core::Cardinality::Many);
  EXPECT_EQ(attribute("manager").value_type, core::ValueType::Ref);
  EXPECT_EQ(attribute("city").value_type, core::ValueType::Str);

  const auto values = [&](std::int64_t person, const char* name) {
    return db::entity_attribute_values(db, person_entity(person), attribute(name).id);
  };
  // Works because :person/id is a unique identity: the value 9 leads to the entity with sequence
  // 1009.
  EXPECT_EQ(db::resolve_lookup_ref(db, attribute("id").id, core::DatomValue::long_value(9)),
            person_entity(9));
  EXPECT_EQ(values(9, "name").at(0).as_str(), "Irina");
  EXPECT_EQ(values(9, "city").at(0).as_str(), "city-05");
  EXPECT_EQ(values(9, "manager").at(0).as_ref(), person_entity(1));
  // Three values under one attribute show that cardinality many took effect; a missing manager is
  // stored as no datom at all.
  EXPECT_EQ(values(0, "friend").size(), 3u);
  EXPECT_TRUE(values(0, "manager").empty());
}

}  // namespace
}  // namespace tavoro::testing
