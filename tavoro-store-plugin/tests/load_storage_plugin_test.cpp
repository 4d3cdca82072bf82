#include "tavoro/store_plugin/load_storage_plugin.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fifo_watch.hpp"
#include "plugin_test_support.hpp"
#include "store_conformance.hpp"
#include "tavoro/store/registry.hpp"

namespace tavoro::store_plugin {
namespace {

using Kinds = std::vector<std::string>;

TEST(LoadStoragePlugin, RefusesWhatDoesNotFitWithItsOwnText) {
  testing::test_backend();  // the main plugin is loaded now, whatever ran before
  struct Case {
    std::string path;
    std::string message;
    std::vector<std::string> not_registered;
  };
  const Case cases[] = {
      {"libm.so.6",
       "cannot load storage plugin libm.so.6: the library does not export "
       "tavoro_store_plugin_root",
       {}},
      {TEST_PLUGIN_OLD_VERSION,
       std::string("cannot load storage plugin ") + TEST_PLUGIN_OLD_VERSION +
           ": module \"tavoro storage plugin\" version 0.0.9 is not compatible with version "
           "0.1.85",
       {"old-version"}},
      {TEST_PLUGIN_LAYOUT,
       std::string("cannot load storage plugin ") + TEST_PLUGIN_LAYOUT +
           ": module \"tavoro storage plugin\": the layout of tavoro_text.len differs (plugin: "
           "offset 16, size 8, align 0; host: offset 8, size 8, align 0)",
       {"layout-kind"}},
      {TEST_PLUGIN_ABI_TWO, "storage plugin ABI mismatch: host is v1, plugin is v2", {"abi-two"}},
      {TEST_PLUGIN_NO_BACKENDS, "storage plugin exported no backends", {}},
      {TEST_PLUGIN_DUPLICATE, "storage backend \"dup-kind\" is already registered", {"dup-kind"}},
      {TEST_PLUGIN_MAIN, "storage backend \"plugin-test\" is already registered", {}},
      // One kind already taken: the other one is not registered either.
      {TEST_PLUGIN_OVERLAP,
       "storage backend \"plugin-test\" is already registered",
       {"overlap-new"}},
  };
  for (const Case& c : cases) {
    auto loaded = load_storage_plugin(c.path);
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_EQ(loaded.error().message(), c.message);
    for (const std::string& kind : c.not_registered) {
      EXPECT_EQ(store::lookup_backend(kind), nullptr) << kind;
    }
  }
  auto missing = load_storage_plugin("/nonexistent/libnothing.so");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PluginLoadErrorKind::Load);
  EXPECT_TRUE(missing.error().message().starts_with(
      "cannot load storage plugin /nonexistent/libnothing.so: /nonexistent/libnothing.so"));
}

// The loader would wait on a FIFO for a writer for ever, and read a device or directory as a
// library: what a path leads to, links followed, is checked first.
TEST(LoadStoragePlugin, RefusesPathsThatLeadToNoRegularFileBeforeOpeningThem) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "tavoro-plugin-XXXXXX").native();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const fs::path fifo = dir / "fifo.so", link = dir / "link.so";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, link);
  struct Case {
    fs::path path;
    const char* leads_to;
  };
  const Case cases[] = {{fifo, "a FIFO"},
                        {link, "a FIFO"},
                        {dir, "a directory"},
                        {"/dev/null", "a character device"}};
  for (const Case& c : cases) {
    store::testing::FifoWatch watch(fifo);
    auto loaded = load_storage_plugin(c.path.native());
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_EQ(loaded.error().message(), "cannot load storage plugin " + c.path.native() +
                                            ": the path names " + c.leads_to +
                                            ", not a regular file");
    EXPECT_FALSE(watch.reader_seen()) << c.path;
  }
}

TEST(LoadStoragePlugin, RegistersTheKindsOnceWithTheirCapabilities) {
  // A library built against a later minor version of the interface loads. The registry is the
  // process's and keeps what a plugin registered, so only the first run of this test in a
  // process (of a repeated run) finds the kind unregistered.
  const bool first_load = store::lookup_backend("newer-minor") == nullptr;
  if (first_load) {
    auto loaded = load_storage_plugin(TEST_PLUGIN_NEWER_MINOR);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, Kinds{"newer-minor"});
  }
  auto backend = store::lookup_backend("newer-minor");
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->kind(), "newer-minor");
  EXPECT_EQ(backend->capabilities(),
            (store::BackendCapabilities{store::LogPlacement::RootStore, true}));

  auto again = load_storage_plugin(TEST_PLUGIN_NEWER_MINOR);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "storage backend \"newer-minor\" is already registered");
}

// The checks every store passes, through the registry's plugin backend and the host adapters;
// the plugin's stores answer after a wake from their own threads.
TEST(LoadStoragePlugin, PluginStoresPassTheStoreChecks) {
  testing::test_backend();
  std::shared_ptr<store::Backend> backend = store::lookup_backend("plugin-test");
  ASSERT_NE(backend, nullptr);
  auto make = [&backend] {
    auto opened = testing::run(backend->open(store::BackendConfig{{"pending", true}}));
    EXPECT_TRUE(opened.has_value());
    return opened ? *opened : nullptr;
  };
  store::testing::check_blobs(*make());
  store::testing::check_roots(*make());
  store::testing::check_laziness(*make());

  // A failed compare-and-set is the plugin's failure, named by the backend's kind.
  store::SharedStore s = make();
  using store::testing::bytes_of;
  ASSERT_TRUE(testing::run(s->cas_root("db:x", std::nullopt, bytes_of("v"))).has_value());
  auto refused = testing::run(s->cas_root("db:x", std::nullopt, bytes_of("w")));
  EXPECT_EQ(refused.error().message(),
            "storage backend \"plugin-test\" failed: root CAS failed: expected None, actual "
            "Some([118])");
  EXPECT_EQ(testing::run(s->get_root("db:x")).value(), bytes_of("v"));
  s.reset();
  testing::expect_everything_returned();
}

}  // namespace
}  // namespace tavoro::store_plugin
