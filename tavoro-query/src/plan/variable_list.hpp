// A list of variable names without duplicates, in order of first appearance.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace tavoro::query::plan {

class VariableList {
 public:
  void add(const std::string& name) {
    // The set's insert reports whether the name is new, so a repeat leaves the order alone: adding
    // ?b, ?a, ?b yields ?b, ?a.
    if (seen_.insert(name).second) names_.push_back(name);
  }
  template <class Range>
  void add_all(const Range& names) {
    for (const auto& name : names)
      add(name);
  }
  [[nodiscard]] bool contains(const std::string& name) const { return seen_.contains(name); }
  [[nodiscard]] const std::vector<std::string>& names() const& noexcept { return names_; }
  // Callable only on an rvalue, because moving the names out leaves them out of step with seen_.
  [[nodiscard]] std::vector<std::string> take() && noexcept { return std::move(names_); }

 private:
  std::vector<std::string> names_;
  std::unordered_set<std::string> seen_;
};

}  // namespace tavoro::query::plan
