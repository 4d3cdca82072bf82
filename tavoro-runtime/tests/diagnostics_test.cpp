/*
 * Exercises the one process-wide receiver slot through scoped captures, each of which takes the
 * slot over and puts its predecessor back when destroyed.
 */
#include <gtest/gtest.h>

#include "tavoro/runtime/diagnostics.hpp"

namespace tavoro::runtime {
namespace {

TEST(Diagnostics, NothingIsReceivedWithoutAReceiver) {
  // Must not crash or block with nothing installed.
  warn("t", "m", {{"error", "e"}});
  // Installed only after the warning, so an empty list shows that the event was dropped, not kept
  // for a later receiver.
  ScopedCapture capture;
  EXPECT_TRUE(capture.events().empty());
}

TEST(Diagnostics, CaptureKeepsEventsInOrderAndRestoresThePreviousReceiver) {
  ScopedCapture outer;
  {
    ScopedCapture inner;
    warn("a::b", "first", {{"error", "boom"}, {"segment_id", "ab"}});
    emit({Level::Debug, "a::c", "second", {}});
    auto events = inner.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, "a::b");
    EXPECT_EQ(events[0].message, "first");
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0].name, "error");
    EXPECT_EQ(events[0].fields[1].value, "ab");
    EXPECT_EQ(events[1].level, Level::Debug);
  }
  warn("x", "after", {});
  // Exactly one: while the inner capture held the slot, its two events were not passed on to this
  // one.
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "after");
}

}  // namespace
}  // namespace tavoro::runtime
