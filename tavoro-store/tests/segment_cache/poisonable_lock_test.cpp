#include <gtest/gtest.h>

#include <stdexcept>

#include "tavoro/store/segment_cache/poisonable_lock.hpp"

namespace tavoro::store {
namespace {

TEST(PoisonableLock, AHolderFailingPoisonsLaterLocks) {
  PoisonableLock<int> lock(1);
  *lock.lock() = 2;  // an ordinary holder leaves it usable
  EXPECT_EQ(*lock.lock(), 2);
  try {
    auto held = lock.lock();
    *held = 3;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  try {
    (void)lock.lock();
    FAIL() << "a poisoned lock was taken";
  } catch (const CacheLockPoisoned& poisoned) {
    EXPECT_STREQ(poisoned.what(), "cache lock poisoned");
  }
  // Teardown still reaches the value, and the refusal above left the mutex unlocked.
  EXPECT_EQ(*lock.lock_ignoring_poison(), 3);
}

}  // namespace
}  // namespace tavoro::store
