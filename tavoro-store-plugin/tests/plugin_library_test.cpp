/*
 * Tests the checks a plugin library passes before the host uses it: the version it declares, the
 * layout of the shared types, and the opening of the file itself. The first two are tried directly
 * on made-up input, the last on real libraries, where the same failures must come back as text.
 */
#include "plugin_library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavoro::store_plugin {
namespace {

TEST(DeclaredVersion, FollowsTheCompatibilityRule) {
  struct Case {
    const char* declared;
    bool fits;
  };
  // For host version 0.1.85 the major number must match and the minor must be at least 1, while
  // the patch does not count: 0.1.0 and 0.2.0 fit, 0.0.9 and 1.1.85 do not. Text that is not
  // exactly three plain numbers is refused.
  const Case cases[] = {
      {"0.1.85", true}, {"0.1.0", true},  {"0.1.99", true},    {"0.2.3", true},
      {"0.2.0", true},  {"0.0.9", false}, {"1.1.85", false},   {"0.1", false},
      {"", false},      {"0.1.x", false}, {"0.1.85.1", false}, {"-0.1.85", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(declared_version_fits(c.declared), c.fits) << c.declared;
}

TAVORO_STORE_ABI_DEFINE_LAYOUTS(kLayouts);

TEST(LayoutDifference, NamesTheFirstEntryThatDiffers) {
  std::vector<tavoro_abi_layout> layouts(std::begin(kLayouts), std::end(kLayouts));
  EXPECT_EQ(layout_difference(layouts), std::nullopt);

  std::vector<tavoro_abi_layout> moved = layouts;
  // The host has this entry at offset 8, so the altered copy says 16. The index depends on the
  // order of the layout table.
  moved[2].offset += 8;  // tavoro_text.len
  EXPECT_EQ(layout_difference(moved),
            "the layout of tavoro_text.len differs (plugin: offset 16, size 8, align 0; host: "
            "offset 8, size 8, align 0)");

  // The entries left still match, so only the count can give the difference away.
  std::vector<tavoro_abi_layout> shorter(layouts.begin(), layouts.end() - 1);
  EXPECT_EQ(layout_difference(shorter), "the plugin records " + std::to_string(shorter.size()) +
                                            " layout entries, the host " +
                                            std::to_string(layouts.size()));

  std::vector<tavoro_abi_layout> foreign = layouts;
  foreign[0].package = "other-abi";
  EXPECT_EQ(layout_difference(foreign),
            "the layout of tavoro_text comes from package other-abi 0.1.85, not tavoro-store-abi "
            "0.1.85");
}

TEST(OpenPluginLibrary, ChecksTheLibraryBeforeUsingIt) {
  struct Case {
    std::string path;
    std::string failure;  // empty: opens
  };
  // These texts carry no "cannot load storage plugin" prefix; PluginLoadError adds that with the
  // path.
  const Case cases[] = {
      {TEST_PLUGIN_MAIN, ""},
      {TEST_PLUGIN_NEWER_MINOR, ""},
      {"libm.so.6", "the library does not export tavoro_store_plugin_root"},
      {TEST_PLUGIN_OLD_VERSION,
       "module \"tavoro storage plugin\" version 0.0.9 is not compatible with version 0.1.85"},
      {TEST_PLUGIN_LAYOUT,
       "module \"tavoro storage plugin\": the layout of tavoro_text.len differs (plugin: offset "
       "16, size 8, align 0; host: offset 8, size 8, align 0)"},
  };
  for (const Case& c : cases) {
    auto module = open_plugin_library(c.path);
    if (c.failure.empty()) {
      ASSERT_TRUE(module.has_value()) << c.path << ": " << module.error();
      EXPECT_EQ((*module)->abi_version, 1u);
    } else {
      ASSERT_FALSE(module.has_value()) << c.path;
      EXPECT_EQ(module.error(), c.failure);
    }
  }
  auto missing = open_plugin_library("/nonexistent/libnothing.so");
  ASSERT_FALSE(missing.has_value());
  // Only the path is looked for, as the rest of the text comes from the system's loader.
  EXPECT_NE(missing.error().find("/nonexistent/libnothing.so"), std::string::npos);
}

TEST(OpenPluginLibrary, InitialisesAModuleOnce) {
  auto first = open_plugin_library(TEST_PLUGIN_MAIN);
  auto second = open_plugin_library(TEST_PLUGIN_MAIN);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Both opens must give the same module pointer, not merely equal contents.
  EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace tavoro::store_plugin
