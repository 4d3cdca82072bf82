/*
 * Tests the host's store adapter end to end against a real test plugin, whose behaviour is set by
 * a small JSON config given when a store is opened. Operations are run to completion from the test
 * thread, and their values, error texts or exceptions are compared. After each test the fixture
 * checks that the plugin got back everything it handed out, so stores must be released by the end
 * of the test body.
 */
#include "tavoro/store_plugin/plugin_store.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin_test_support.hpp"
#include "tavoro/runtime/diagnostics.hpp"
#include "tavoro/runtime/executor.hpp"
#include "tavoro/runtime/task.hpp"

namespace tavoro::store_plugin {
namespace {

using namespace testing;
using store::BlobId;
using store::Bytes;
using store::SharedStore;

Bytes bytes_of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

class PluginStoreTest : public ::testing::Test {
 protected:
  // Locals of the test body are destroyed before this runs, so a store held there is already
  // released.
  void TearDown() override { expect_everything_returned(); }
};

// Every operation through the plugin, answered at once or after a wake from a plugin thread.
TEST_F(PluginStoreTest, OperationsReachThePluginStore) {
  // The second round again expects both roots to be absent, although "dbx" is never deleted: an
  // unnamed store has to start empty.
  for (const char* config : {"{}", "{\"pending\":true}"}) {
    SCOPED_TRACE(config);
    SharedStore s = open_test_store(config);
    Bytes abc = bytes_of("abc");
    auto id = run(s->put(abc));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, store::blob_id_of(abc));
    EXPECT_EQ(run(s->get(*id)).value(), abc);
    EXPECT_TRUE(run(s->contains(*id)).value());
    EXPECT_EQ(run(s->put_if_absent(abc)).value(), *id);
    EXPECT_TRUE(run(s->delete_blob(*id)).has_value());
    EXPECT_EQ(run(s->get(*id)).value(), std::nullopt);
    EXPECT_FALSE(run(s->contains(*id)).value());

    EXPECT_TRUE(run(s->cas_root("db:a", std::nullopt, bytes_of("1"))).has_value());
    EXPECT_TRUE(run(s->cas_root("db:a", bytes_of("1"), bytes_of("2"))).has_value());
    // An empty value is still a value. The name lacks the colon, so the listing for "db:" below
    // must leave it out.
    EXPECT_TRUE(run(s->cas_root("dbx", std::nullopt, Bytes{})).has_value());
    EXPECT_EQ(run(s->get_root("db:a")).value(), bytes_of("2"));
    EXPECT_EQ(run(s->list_roots("db:")).value(), std::vector<std::string>{"db:a"});
    EXPECT_TRUE(run(s->delete_root("db:a")).has_value());
    EXPECT_EQ(run(s->get_root("db:a")).value(), std::nullopt);
  }
}

TEST_F(PluginStoreTest, ManyOperationsWokenFromForeignThreadsAtOnce) {
  SharedStore s = open_test_store("{\"pending\":true}");
  auto one = [s](int i) -> asio::awaitable<bool> {
    Bytes b = bytes_of("blob " + std::to_string(i));
    auto id = co_await s->put(b);
    if (!id) co_return false;
    auto back = co_await s->get(*id);
    // `back` is the result and `*back` the optional blob, so an error and a missing blob both
    // count as a mismatch.
    co_return back&&* back == b;
  };
  auto all = [&]() -> asio::awaitable<int> {
    std::vector<runtime::TaskHandle> tasks;
    auto ok = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 32; ++i) {
      // The operation and the counter are parameters because a coroutine keeps those in its frame;
      // captures would die with this temporary lambda.
      tasks.push_back(runtime::spawn([](auto op, auto count) -> asio::awaitable<void> {
        if (co_await std::move(op)) count->fetch_add(1);
      }(one(i), ok)));
    }
    // Joined only after all 32 are spawned, so that the operations can overlap.
    for (auto& t : tasks)
      co_await t.join();
    co_return ok->load();
  };
  EXPECT_EQ(run(all()), 32);
}

TEST_F(PluginStoreTest, PluginFailuresNameTheBackend) {
  const std::string short_id(63, 'a');
  SharedStore failing = open_test_store("{\"error\":\"disk on fire\"}");
  EXPECT_EQ(run(failing->get(store::blob_id_of(Bytes{}))).error().message(),
            "storage backend \"plugin-test\" failed: disk on fire");
  EXPECT_EQ(run(failing->list_open()).error().message(),
            "storage backend \"plugin-test\" failed: disk on fire");

  SharedStore plain = open_test_store("{}");
  auto cas = run(plain->cas_root("r", bytes_of("x"), bytes_of("y")));
  // The root does not exist, hence "actual None"; 120 is the byte value of "x", the content the
  // call expected.
  EXPECT_EQ(
      cas.error().message(),
      "storage backend \"plugin-test\" failed: root CAS failed: expected Some([120]), actual None");

  auto refused = run(test_backend().open_config_text(false, "{\"open_error\":\"no bucket\"}"));
  EXPECT_EQ(refused.error().message(), "storage backend \"plugin-test\" failed: no bucket");
  // With true, opening a name that no store was opened under fails instead of creating the store.
  auto missing = run(test_backend().open_config_text(true, "{\"name\":\"never-opened\"}"));
  EXPECT_EQ(missing.error().message(),
            "storage backend \"plugin-test\" failed: store never-opened does not exist");
}

TEST_F(PluginStoreTest, IdsFromPutAreTakenAsWrittenOrRefused) {
  Bytes abc = bytes_of("abc");
  std::string lower(store::blob_id_of(abc).text());
  std::string upper = lower;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto upper_id = run(open_test_store("{\"put_id\":\"upper\"}")->put(abc));
  ASSERT_TRUE(upper_id.has_value());
  // The id keeps the plugin's upper-case spelling; the host neither lowers it nor compares it with
  // its own hash of the bytes.
  EXPECT_EQ(upper_id->text(), upper);

  auto short_id = run(open_test_store("{\"put_id\":\"short\"}")->put(abc));
  // Cut to 63 characters the id no longer parses, and the error quotes it as the plugin gave it.
  EXPECT_EQ(short_id.error().message(),
            "storage backend \"plugin-test\" failed: plugin returned invalid blob id " +
                lower.substr(0, 63));
}

TEST_F(PluginStoreTest, ModifiedAtCountsMillisecondsFromTheEpoch) {
  using std::chrono::system_clock;
  struct Case {
    std::string config;
    std::optional<system_clock::time_point> expected;
  };
  // Zero is a real time, the epoch itself, and must not be read as "no time".
  const Case cases[] = {
      {"{\"modified_at\":1500}", system_clock::time_point(std::chrono::milliseconds(1500))},
      {"{\"modified_at\":0}", system_clock::time_point()},
      // Far beyond what the clock can hold.
      {"{\"modified_at\":1000000000000000000}", std::nullopt},
  };
  for (const Case& c : cases) {
    SharedStore s = open_test_store(c.config);
    BlobId id = run(s->put(bytes_of("t"))).value();
    EXPECT_EQ(run(s->modified_at(id)).value(), c.expected) << c.config;
    // This blob was never stored, so the plugin has no time for it, whatever the config says.
    EXPECT_EQ(run(s->modified_at(store::blob_id_of(Bytes{}))).value(), std::nullopt);
  }
}

// Accepts only std::logic_error: a store error returned as a value counts as no failure, and
// another exception type leaves the helper and fails the test.
void expect_broken(auto op, const std::string& text) {
  try {
    run(std::move(op));
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(e.what(), text);
  }
}

TEST_F(PluginStoreTest, BrokenPluginsEndTheOperation) {
  expect_broken(open_test_store("{\"panic\":true}")->get(store::blob_id_of(Bytes{})),
                "FFI future panicked");
  expect_broken(test_backend().open_config_text(false, "{\"open_panic\":true}"),
                "FFI future panicked");
  // The table's declared size ends before list_roots, so the lookup gives null without reading the
  // field, and the name in the text comes from the host.
  expect_broken(open_test_store("{\"short_table\":true}")->list_roots(""),
                "storage plugin Store table lacks the operation list_roots");
}

// The plugin's futures are dropped when the host gives up on them, also while a plugin thread is
// about to wake them; nothing is left behind either way.
TEST_F(PluginStoreTest, AbandonedOperationsDropTheirFutures) {
  using namespace asio::experimental::awaitable_operators;
  for (const char* config : {"{\"hang\":true}", "{\"pending\":true}"}) {
    SharedStore s = open_test_store(config);
    auto race = [s]() -> asio::awaitable<std::size_t> {
      // A timer of zero length gives the host a reason to give up at nearly the moment the plugin
      // answers.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(0));
      auto winner =
          co_await (s->get(store::blob_id_of(Bytes{})) || timer.async_wait(asio::use_awaitable));
      co_return winner.index();
    };
    std::size_t winner = run(race());
    // Only the hanging store has a certain outcome, index 1 for the timer. With "pending" either
    // side may win, and the test then rests on the teardown check.
    if (std::string(config) == "{\"hang\":true}") {
      EXPECT_EQ(winner, 1u);
    }
  }
}

TEST_F(PluginStoreTest, PluginLogEventsBecomeDiagnostics) {
  // Set up before the store is opened, since opening already logs the first event.
  runtime::ScopedCapture capture;
  SharedStore s = open_test_store("{\"log\":true,\"name\":\"logged\"}");
  BlobId id = run(s->put(bytes_of("x"))).value();
  std::vector<runtime::DiagnosticEvent> events = capture.events();
  // One event comes from the open and one from the put. The asserts on the counts stop the test
  // before an index could run past the end.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, runtime::Level::Info);
  EXPECT_EQ(events[0].target, "tavoro_store_plugin");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].fields[0].name, "message");
  EXPECT_EQ(events[0].fields[0].value, "store opened");
  EXPECT_EQ(events[0].fields[1].name, "backend");
  EXPECT_EQ(events[0].fields[1].value, "plugin-test");
  EXPECT_EQ(events[0].fields[2].name, "fields");
  EXPECT_EQ(events[0].fields[2].value, "name=logged");
  EXPECT_EQ(events[1].level, runtime::Level::Debug);
  // The plugin's own fields arrive as one text in the third field, here with the id that put
  // returned.
  EXPECT_EQ(events[1].fields[2].value, "id=" + std::string(id.text()));
}

}  // namespace
}  // namespace tavoro::store_plugin
