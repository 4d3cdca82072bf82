// The people benchmark's queries and their rule sets, as EDN texts, shared by the benchmarks that
// run them through the engine, the local backend or the Python module.
#pragma once

#include <cstdint>

namespace tavoro::testing::people_queries {

inline constexpr const char* kIvanAges =
    "[:find ?e ?a :where [?e :person/name \"Ivan\"] [?e :person/age ?a]]";
inline constexpr const char* kOlderFriendsCities =
    "[:find ?e ?f ?c :where [?e :person/name \"Ivan\"] [?e :person/friend ?f]"
    " [?f :person/age ?fa] [(> ?fa 50)] [?f :person/city ?c]]";
inline constexpr const char* kCityAggregates =
    "[:find ?c (count ?e) (max ?a) :where [?e :person/city ?c] [?e :person/age ?a]]";
inline constexpr const char* kReportsToOne =
    "[:find ?e :in $ % :where [?m :person/id 1] (reports ?m ?e)]";
inline constexpr const char* kReportsRules =
    "[[(reports ?m ?e) [?e :person/manager ?m]]"
    " [(reports ?m ?e) [?x :person/manager ?m] (reports ?x ?e)]]";
inline constexpr const char* kIvanPull =
    "[:find (pull ?e [:person/name {:person/friend [:person/name :person/age"
    " {:person/friend [:person/name]}]}]) :where [?e :person/name \"Ivan\"]]";
inline constexpr const char* kReachableFromZero =
    "[:find ?f :in $ % :where [?p :person/id 0] (reachable ?p ?f)]";
inline constexpr const char* kReachableRules =
    "[[(reachable ?a ?b) [?a :person/friend ?b]]"
    " [(reachable ?a ?b) [?a :person/friend ?x] (reachable ?x ?b)]]";

// A query with its rule set (null: none), under the name the benchmarks report it by.
struct PeopleQuery {
  const char* name;
  const char* text;
  const char* rules;
  bool reachability = false;
};
inline constexpr PeopleQuery kPeopleQueries[] = {
    {"IvanAges", kIvanAges, nullptr},
    {"OlderFriendsCities", kOlderFriendsCities, nullptr},
    {"CityAggregates", kCityAggregates, nullptr},
    {"ReportsToOne", kReportsToOne, kReportsRules},
    {"IvanPull", kIvanPull, nullptr},
    {"ReachableFromZero", kReachableFromZero, kReachableRules, true},
};

// The friend graph's reachability reaches nearly everyone: it runs on this many people only.
inline constexpr std::int64_t kReachablePeople = 2000;

}  // namespace tavoro::testing::people_queries
