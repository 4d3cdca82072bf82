/*
 * Checks the debug text of a call result for its four shapes (test, scalar, collection and
 * relation), with each value inside printed in its own debug form.
 */
#include "tavoro/query/exec/call_result.hpp"

#include <gtest/gtest.h>

namespace tavoro::query {
namespace {

using core::DatomValue;

// An empty collection still prints its brackets, and relation tuples may differ in length: the
// second one here holds one value and prints as [Long(2)].
TEST(CallResultTest, DebugFormsOfEveryVariant) {
  const struct {
    CallResult result;
    std::string text;
  } cases[] = {
      {CallResult::test(true), "Test(true)"},
      {CallResult::test(false), "Test(false)"},
      {CallResult::scalar(DatomValue::str("a")), "Scalar(Str(\"a\"))"},
      {CallResult::coll({DatomValue::long_value(1), DatomValue::long_value(2)}),
       "Coll([Long(1), Long(2)])"},
      {CallResult::coll({}), "Coll([])"},
      {CallResult::rel(
           {{DatomValue::long_value(1), DatomValue::boolean(true)}, {DatomValue::long_value(2)}}),
       "Rel([[Long(1), Bool(true)], [Long(2)]])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_result_debug_string(c.result), c.text);
}

}  // namespace
}  // namespace tavoro::query
