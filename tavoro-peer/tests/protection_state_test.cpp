/*
 * Checks how a peer builds its set of class keys once and shares it through a ProtectionCell. A
 * scripted key source answers from a fixed map and records what it was asked, so the tests can
 * tell from its counters whether a build ran and in which order. The database is handed over as a
 * callback, which lets a test see whether it was read. A finished state stays in the cell for
 * later callers, while a failed build leaves the cell empty and the next call builds again.
 */
#include "tavoro/peer/protection_state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tavoro/runtime/block_on.hpp"

namespace tavoro::peer {
namespace {

using core::EntityId;
using core::KeyMaterialError;

// Limit given to each block_on call, far above the 20 ms and 5 ms waits used below.
constexpr std::chrono::seconds kLimit{20};

// Answers with a key for the key ids it lists and refuses the others; counts every request.
class ScriptedKeySource final : public ClassKeySource {
 public:
  // Each key id maps to one byte, which is repeated to fill the key. A zero delay makes the source
  // answer without suspending.
  explicit ScriptedKeySource(std::map<std::string, std::uint8_t> keys,
                             std::chrono::milliseconds delay = {})
      : keys_(std::move(keys)), delay_(delay) {}

  asio::awaitable<std::expected<SecretKey, KeyMaterialError>> resolve_class_key(
      std::string key_id, std::uint32_t epoch) override {
    // Counted before the wait and before the lookup, so refused requests and those still in
    // progress are included.
    ++requests;
    requested.push_back(key_id + "@" + std::to_string(epoch));
    if (delay_.count() > 0) {
      // Suspends the coroutine instead of blocking the thread, so another caller on the same
      // executor can run while this request is open.
      asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    const auto it = keys_.find(key_id);
    // A refusal for one key id is not fatal to the build: the class is simply left without a key.
    if (it == keys_.end()) {
      co_return std::unexpected(
          KeyMaterialError{.kind = KeyMaterialError::Kind::NoCurrentEpoch, .key_id = key_id});
    }
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(it->second);
    co_return std::make_shared<const db::protect::ClassKey>(bytes);
  }
  // Answers with an error, as do the two storage-key methods below, so resolve_class_key is the
  // one way to get a key from this source.
  asio::awaitable<std::expected<EpochKey, KeyMaterialError>> current_class_key(
      std::string) override {
    co_return std::unexpected(KeyMaterialError{});
  }
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> wrap_storage_key(
      store::KeyManifest, std::uint32_t, SecretKey) override {
    co_return std::unexpected(std::string("unused"));
  }
  asio::awaitable<std::expected<SecretKey, std::string>> unwrap_storage_key(
      store::KeyManifest, std::uint32_t, std::vector<std::uint8_t>) override {
    co_return std::unexpected(std::string("unused"));
  }

  std::atomic<int> requests{0};
  // Unlike the counter this is not synchronised, so read it once block_on has returned.
  std::vector<std::string> requested;

 private:
  std::map<std::string, std::uint8_t> keys_;
  std::chrono::milliseconds delay_;
};

// Every class gets current epoch 3, which is why the recorded requests end in "@3". A repeated id
// would overwrite the earlier class.
db::Db db_with_classes(std::vector<std::pair<EntityId, std::string>> classes) {
  db::Schema schema;
  for (auto& [id, key_id] : classes) {
    core::ProtectionClass cls;
    cls.id = id;
    cls.key_id = key_id;
    cls.current_epoch = 3;
    schema.classes[id] = cls;
  }
  return db::empty_db(schema);
}

// With no source there is nothing to ask, so the result is a real but empty state, not a null one,
// and the callback is never run.
TEST(ProtectionState, WithoutAKeySourceIsEmptyAndNeverReadsTheDatabase) {
  ProtectionCell cell;
  bool read = false;
  auto state = runtime::block_on(cached_protection_state(cell, nullptr,
                                                         [&] {
                                                           read = true;
                                                           return db::Db{};
                                                         }),
                                 kLimit);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE((*state)->keys().empty());
  EXPECT_FALSE(read);
}

TEST(ProtectionState, HoldsTheKeysTheSourceGivesAtEachClassCurrentEpoch) {
  auto source = std::make_shared<ScriptedKeySource>(std::map<std::string, std::uint8_t>{{"b", 2}});
  // The classes are given as 9, 7 and the source has no key for "a", so the order of requests and
  // the refusal can be checked together.
  const db::Db db = db_with_classes({{EntityId{9}, "b"}, {EntityId{7}, "a"}});
  ProtectionCell cell;
  auto state = runtime::block_on(cached_protection_state(cell, source, [&] { return db; }), kLimit);
  ASSERT_TRUE(state.has_value());
  // Asked in class id order; the refused class stays without key.
  EXPECT_EQ(source->requested, (std::vector<std::string>{"a@3", "b@3"}));
  ASSERT_EQ((*state)->keys().size(), 1U);
  EXPECT_NE(db::protect::find_class_key((*state)->keys(), 9, 3), nullptr);
}

// The 20 ms delay keeps the first build open while the second caller arrives. The second must wait
// for that build: one request in all, and both callers hold the same state.
TEST(ProtectionState, ConcurrentFirstCallersShareOneBuild) {
  auto source = std::make_shared<ScriptedKeySource>(std::map<std::string, std::uint8_t>{{"a", 1}},
                                                    std::chrono::milliseconds(20));
  const db::Db db = db_with_classes({{EntityId{7}, "a"}});
  ProtectionCell cell;
  auto both = [&]() -> asio::awaitable<bool> {
    // An awaitable does not run until it is awaited or spawned, so neither call has started after
    // these two lines.
    auto first = cached_protection_state(cell, source, [&] { return db; });
    auto second = cached_protection_state(cell, source, [&] { return db; });
    auto executor = co_await asio::this_coro::executor;
    // The completion handler refers to this local, so the coroutine must not return before the
    // handler has run. The polling loop below ensures that.
    std::promise<ProtectionState> other;
    asio::co_spawn(executor, std::move(second),
                   [&other](std::exception_ptr, std::expected<ProtectionState, PeerError> s) {
                     // An error becomes a null state, which can't equal the first caller's state
                     // and so fails the comparison.
                     other.set_value(s ? *s : nullptr);
                   });
    auto mine = co_await std::move(first);
    auto theirs = other.get_future();
    // Polls with a timer because a blocking get() would hold the executor's thread, which the
    // second caller may need in order to finish.
    while (theirs.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      asio::steady_timer timer(executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Compares pointers, so two separately built states with equal keys would not pass.
    co_return mine&&* mine == theirs.get();
  };
  EXPECT_TRUE(runtime::block_on(both(), kLimit));
  EXPECT_EQ(source->requests.load(), 1);
}

// One class without a key id fails the whole build, even though class 7 has a usable key. The
// second round shows that the failure itself is not remembered as a result.
TEST(ProtectionState, AnEmptyKeyIdentityFailsEveryCallAndCachesNothing) {
  auto source = std::make_shared<ScriptedKeySource>(std::map<std::string, std::uint8_t>{{"a", 1}});
  ProtectionCell cell;
  for (int i = 0; i < 2; ++i) {
    const db::Db bad = db_with_classes({{EntityId{7}, "a"}, {EntityId{8}, ""}});
    auto state =
        runtime::block_on(cached_protection_state(cell, source, [&] { return bad; }), kLimit);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().message(), "protocol error: key identity must not be empty");
  }
  EXPECT_FALSE(cell.get().has_value());
  // Both classes name the same key id, yet two keys are held, because keys are stored by class and
  // epoch and not by key id.
  const db::Db fixed = db_with_classes({{EntityId{7}, "a"}, {EntityId{8}, "a"}});
  auto state =
      runtime::block_on(cached_protection_state(cell, source, [&] { return fixed; }), kLimit);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ((*state)->keys().size(), 2U);
  // Once set, a later schema is not looked at again.
  auto again =
      runtime::block_on(cached_protection_state(cell, source, [&] { return db::Db{}; }), kLimit);
  ASSERT_TRUE(again.has_value());
  // The callback now returns an empty database, so getting the same pointer shows that the cell
  // answered.
  EXPECT_EQ(*again, *state);
}

}  // namespace
}  // namespace tavoro::peer
