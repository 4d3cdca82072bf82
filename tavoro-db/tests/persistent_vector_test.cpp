#include "tavoro/db/persistent_vector.hpp"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavoro::db {
namespace {

using Vec = PersistentVector<std::string>;

void expect_matches(const Vec& vec, const std::vector<std::string>& model) {
  ASSERT_EQ(vec.size(), model.size());
  std::size_t i = 0;
  for (const std::string& s : vec) {
    ASSERT_EQ(s, model[i]) << i;
    ++i;
  }
  ASSERT_EQ(i, model.size());
  for (std::size_t j = 0; j < model.size(); j += 97)
    ASSERT_EQ(vec[j], model[j]) << j;
  if (!model.empty()) {
    EXPECT_EQ(vec[model.size() - 1], model.back());
  }
}

// Appends across the tail and trie boundaries (32, 1056, 33824 elements) while branching from
// kept versions: appending to one branch must never show up in another, even though a node
// only one handle holds is extended in place.
TEST(PersistentVector, BranchesFromOldVersionsStayIndependent) {
  std::mt19937_64 rng(3);
  std::vector<std::pair<Vec, std::vector<std::string>>> versions(1);
  for (int step = 0; step < 60000; ++step) {
    auto& [vec, model] = versions[rng() % versions.size()];
    std::string value = std::to_string(step);
    vec.push_back(value);
    model.push_back(value);
    if (step % 5000 == 0 || step == 33) versions.emplace_back(vec, model);
  }
  for (const auto& [vec, model] : versions)
    expect_matches(vec, model);
}

TEST(PersistentVector, IteratorKeepsItsVersion) {
  Vec vec;
  for (int i = 0; i < 100; ++i)
    vec.push_back(std::to_string(i));
  Vec::Iterator it = vec.begin();
  vec = Vec();
  EXPECT_EQ(*it, "0");
  ++it;
  EXPECT_EQ(*it, "1");
}

}  // namespace
}  // namespace tavoro::db
