// The synthetic people database the query benchmark runs on, generated deterministically from a
// seeded 32-bit generator so that runs on any machine read the same data. Test and benchmark
// support.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/core/entity_id.hpp"
#include "tavoro/db/db.hpp"

namespace tavoro::testing {

// The mulberry32 generator: 32-bit state, each draw a double in [0, 1).
class Mulberry32 {
 public:
  explicit Mulberry32(std::uint32_t seed) noexcept : state_(seed) {}
  [[nodiscard]] double next() noexcept;

 private:
  std::uint32_t state_;
};

// The twenty first names, in the order a draw indexes them.
[[nodiscard]] std::span<const std::string_view> people_first_names() noexcept;

struct Person {
  std::int64_t id = 0;
  std::string_view name;
  std::int64_t age = 0;
  std::string city;  // "city-NN"
  // Three distinct people other than this one, in the order drawn.
  std::array<std::int64_t, 3> friends{};
  // floor((id - 1) / 8); none for person 0.
  std::optional<std::int64_t> manager;
};

// People 0 .. n-1 drawn from Mulberry32(seed) in order; per person: name = floor(r * 20),
// age = floor(r * 100), city = floor(r * 50), then friends floor(r * n) until three distinct
// values other than the person. REQUIRES: n >= 4 (else three distinct friends cannot exist).
[[nodiscard]] std::vector<Person> generate_people(std::uint64_t n, std::uint32_t seed = 42);

// The entity of person i: user partition, sequence 1000 + i (what a transactor would hand out).
[[nodiscard]] core::EntityId person_entity(std::int64_t i) noexcept;

// The database of `people`: the attributes :person/age, :person/city, :person/friend,
// :person/id, :person/manager, :person/name installed as datoms at t 1 (entities 100 to 105 in
// keyword order; :person/id a unique identity, :person/name indexed, :person/friend
// cardinality many), then every person's datoms in one transaction at t 2.
[[nodiscard]] db::Db build_people_db(std::span<const Person> people);

// The database of people 0 .. n-1 (seed 42), built on the first call for each n with its indexes
// and planner statistics, and kept for the rest of the process: benchmarks time queries, not the
// build. Not thread-safe: call it from one thread.
[[nodiscard]] const db::Db& shared_people_db(std::uint64_t n);

}  // namespace tavoro::testing
