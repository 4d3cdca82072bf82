// The people benchmark's queries and their rule sets, as EDN texts, shared by the benchmarks that
// run them through the engine, the local backend or the Python module.
#pragma once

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

}  // namespace tavoro::testing::people_queries
