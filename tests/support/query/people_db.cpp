/*
 * Draws people from a seeded generator and turns them into a database in two transactions, the
 * attributes at t 1 and the people's datoms at t 2. One generator passes through draw_person for
 * person after person, so the number and order of draws decide the data. SchemaDatoms numbers the
 * attributes by their place in kAttributes, and people_datoms writes with the matching constants.
 * Finished databases can be shared through a cache keyed by the number of people.
 */
#include "people_db.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "tavoro/core/datom.hpp"
#include "tavoro/core/keyword_interner.hpp"
#include "tavoro/db/bootstrap.hpp"
#include "tavoro/db/db_indexes.hpp"

namespace tavoro::testing {
namespace {

using core::Datom;
using core::DatomValue;
using core::EntityId;
using core::Keyword;

constexpr std::array<std::string_view, 20> kFirstNames = {
    "Ivan",  "Petr",  "Oleg",  "Anna", "Maria", "Olga", "Igor", "Sergey", "Nikita", "Darya",
    "Elena", "Pavel", "Boris", "Vera", "Yuri",  "Lena", "Gleb", "Roman",  "Irina",  "Fedor"};

// floor(r * n) for a draw r.
std::int64_t draw_below(Mulberry32& random, std::uint64_t n) {
  // A draw is below 1, so the result lies in 0 .. n-1: 0.6011 with n = 20 gives floor(12.02) = 12.
  return static_cast<std::int64_t>(std::floor(random.next() * static_cast<double>(n)));
}

// Swapping, adding or dropping a draw here shifts the values of everyone after it, and the
// expected tables in the tests with them.
Person draw_person(Mulberry32& random, std::int64_t i, std::uint64_t n) {
  Person person;
  person.id = i;
  person.name = kFirstNames[static_cast<std::size_t>(draw_below(random, kFirstNames.size()))];
  person.age = draw_below(random, 100);
  person.city = fmt::format("city-{:02}", draw_below(random, 50));
  std::size_t count = 0;
  // A rejected draw is used up and replaced by another, so the friends of one person can take more
  // than three draws.
  while (count < person.friends.size()) {
    const std::int64_t f = draw_below(random, n);
    // Searches the filled slots alone: the unfilled ones hold 0 and would make person 0 look
    // already drawn.
    const auto drawn = std::span(person.friends).first(count);
    if (f == i || std::ranges::find(drawn, f) != drawn.end()) continue;
    person.friends[count++] = f;
  }
  // Builds a tree with up to eight reports per manager and takes no draw: people 1 to 8 get 0,
  // person 9 gets (9 - 1) / 8 = 1.
  if (i > 0) person.manager = (i - 1) / 8;
  return person;
}

struct AttributeSpec {
  const char* name;
  const char* type;
  bool many = false;
  bool identity = false;
  bool indexed = false;
};

// In keyword order, so that they get entities 100, 101, ... as listed.
constexpr std::array<AttributeSpec, 6> kAttributes = {{
    {"age", "long"},
    {"city", "string"},
    {"friend", "ref", true},
    {"id", "long", false, true},
    {"manager", "ref"},
    {"name", "string", false, false, true},
}};
// Must stay in step with the order of kAttributes, because build() assigns entities by position: a
// new entry before "id" would move kId and those after it up by one.
constexpr EntityId kAge{100}, kCity{101}, kFriend{102}, kId{103}, kManager{104}, kName{105};

// Collects the schema datoms of one transaction. An object is good for one build(), which moves
// the collected list out.
class SchemaDatoms {
 public:
  explicit SchemaDatoms(core::KeywordInterner& interner) : interner_(interner) {}

  std::vector<Datom> build() {
    std::uint64_t e = 100;
    for (const AttributeSpec& spec : kAttributes) {
      const EntityId id{e++};
      add(id, db::kDbIdent, "person", spec.name);
      add(id, db::kDbValueType, "db.type", spec.type);
      add(id, db::kDbCardinality, "db.cardinality", spec.many ? "many" : "one");
      if (spec.identity) add(id, db::kDbUnique, "db.unique", "identity");
      if (spec.indexed) datoms_.push_back({id, db::kDbIndex, DatomValue::boolean(true), tx_, true});
    }
    return std::move(datoms_);
  }

 private:
  // The datom holds the interned id, not the text, so the database must be given the same interner
  // this builder filled.
  void add(EntityId e, EntityId a, const char* ns, const char* name) {
    const std::uint64_t id = core::intern_keyword(interner_, core::make_keyword(ns, name));
    datoms_.push_back({e, a, DatomValue::keyword(id), tx_, true});
  }

  core::KeywordInterner& interner_;
  EntityId tx_ = EntityId::tx_entity(1);
  std::vector<Datom> datoms_;
};

// Memory for the transaction's datoms, about 100 bytes each: whole mappings that ask for huge
// pages. The first touch of millions of small pages cost more than the rest of a load, and huge
// pages freed here serve the index build that follows.
template <class T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: rebinding

  // mmap reports failure with MAP_FAILED, not null, and a standard allocator has to answer that
  // with bad_alloc.
  T* allocate(std::size_t n) {
    void* p =
        ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, n * sizeof(T), MADV_HUGEPAGE);  // advice only
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { ::munmap(p, n * sizeof(T)); }
  // The allocator has no state, so memory from one instance may be released by another.
  friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }
};

std::vector<Datom, MappedAllocator<Datom>> people_datoms(std::span<const Person> people) {
  const EntityId tx = EntityId::tx_entity(2);
  // One shared body per distinct string instead of one per datom.
  std::vector<DatomValue> names;
  for (std::string_view name : kFirstNames)
    names.push_back(DatomValue::str(name));
  std::vector<DatomValue> cities;
  for (int c = 0; c < 50; ++c)
    cities.push_back(DatomValue::str(fmt::format("city-{:02}", c)));
  std::vector<Datom, MappedAllocator<Datom>> datoms;
  // Eight is the most a person can have: id, name, age, city, three friends and a manager. The
  // vector therefore never grows into a second mapping; ten generated people fill 79 of the 80
  // places, as person 0 has no manager.
  datoms.reserve(people.size() * 8);
  for (const Person& p : people) {
    const EntityId e = person_entity(p.id);
    // REQUIRES: a name from kFirstNames. Its offset there is also its index in names, which was
    // filled in the same order.
    const auto name_index = std::ranges::find(kFirstNames, p.name) - kFirstNames.begin();
    // Skips the five characters of "city-" and reads the rest as decimal: "city-09" gives 9.
    const auto city_index = std::stoi(p.city.substr(5));
    datoms.push_back({e, kId, DatomValue::long_value(p.id), tx, true});
    datoms.push_back({e, kName, names[static_cast<std::size_t>(name_index)], tx, true});
    datoms.push_back({e, kAge, DatomValue::long_value(p.age), tx, true});
    datoms.push_back({e, kCity, cities[static_cast<std::size_t>(city_index)], tx, true});
    for (std::int64_t f : p.friends)
      datoms.push_back({e, kFriend, DatomValue::ref(person_entity(f)), tx, true});
    if (p.manager)
      datoms.push_back({e, kManager, DatomValue::ref(person_entity(*p.manager)), tx, true});
  }
  return datoms;
}

}  // namespace

// Relies on unsigned 32-bit arithmetic wrapping around. The last step divides a value of at most
// 2^32 - 1 by 2^32, which a double holds exactly and which stays below 1.
double Mulberry32::next() noexcept {
  state_ += 0x6D2B79F5u;
  std::uint32_t t = (state_ ^ (state_ >> 15)) * (1u | state_);
  t = (t + ((t ^ (t >> 7)) * (61u | t))) ^ t;
  return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
}

std::span<const std::string_view> people_first_names() noexcept {
  return kFirstNames;
}

std::vector<Person> generate_people(std::uint64_t n, std::uint32_t seed) {
  Mulberry32 random(seed);
  std::vector<Person> people;
  people.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    people.push_back(draw_person(random, static_cast<std::int64_t>(i), n));
  return people;
}

EntityId person_entity(std::int64_t i) noexcept {
  return EntityId{(EntityId::kUserPartition << EntityId::kPartitionShift) |
                  (1000 + static_cast<std::uint64_t>(i))};
}

// The schema datoms are made first, since making them fills the interner that
// install_schema_snapshot then receives. The attributes must be in place at t 1 before the
// people's datoms use them at t 2.
db::Db build_people_db(std::span<const Person> people) {
  core::KeywordInterner interner;
  const std::vector<Datom> schema = SchemaDatoms(interner).build();
  const db::Db empty =
      db::install_schema_snapshot(db::empty_db(db::Schema{}), core::Idents{}, interner);
  const db::Db installed = db::apply_tx_report(empty, 1, 1000, schema);
  return db::apply_tx_report(installed, 2, 2000, people_datoms(people));
}

const db::Db& shared_people_db(std::uint64_t n) {
  static std::map<std::uint64_t, std::unique_ptr<const db::Db>> built;
  auto& slot = built[n];
  // A new n gets a null slot, which marks it as not built. If the build throws, the slot stays
  // null and the next call tries again.
  if (!slot) {
    slot = std::make_unique<const db::Db>(build_people_db(generate_people(n)));
    (void)db::planner_stats(*slot);
  }
  return *slot;
}

}  // namespace tavoro::testing
