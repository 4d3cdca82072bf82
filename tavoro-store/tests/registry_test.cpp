/*
 * Covers the path from a backend kind to an opened store: registration and lookup by kind, the two
 * built-in backends, and opening a store that must already exist. Fake backends stand in where
 * only the kind or the received configuration matters. Tests that register backends do so in a
 * registry of their own, which leaves the process-wide one with just its built-in kinds for the
 * tests that read it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store_conformance.hpp"
#include "tavoro/store/memory_store.hpp"
#include "tavoro/store/open_store.hpp"
#include "tavoro/store/quoted_text.hpp"
#include "tavoro/store/registry.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;
using testing::await;

// A backend that answers `kind` from a list, one answer per call (the last one repeats).
class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  std::string kind() const override {
    // Needs at least one answer: with an empty list, size() - 1 would wrap and the index would be
    // out of range. With two answers, calls 1, 2 and 3 use indexes 0, 1 and 1.
    std::size_t i = std::min(calls_++, answers_.size() - 1);
    return answers_[i];
  }
  BackendCapabilities capabilities() const override { return {LogPlacement::RootStore, false}; }
  // Gives a null store, which is enough because the registry tests never open a fake.
  StoreTask<SharedStore> open(BackendConfig) override { co_return nullptr; }
  StoreTask<SharedStore> open_existing(BackendConfig) override { co_return nullptr; }

 private:
  std::vector<std::string> answers_;
  // Mutable because kind() is const but has to count its calls.
  mutable std::size_t calls_ = 0;
};

std::shared_ptr<Backend> fake(std::string kind) {
  return std::make_shared<FakeBackend>(std::vector<std::string>{std::move(kind)});
}

using Kinds = std::vector<std::string>;

TEST(BackendRegistry, StartsWithTheBuiltInKinds) {
  EXPECT_EQ(BackendRegistry().kinds(), (Kinds{"filesystem", "memory"}));
  // The free functions read the process-wide registry, so this exact list holds only while nothing
  // else in the process has registered a kind there.
  EXPECT_EQ(list_backend_kinds(), (Kinds{"filesystem", "memory"}));
  ASSERT_NE(lookup_backend("memory"), nullptr);
  EXPECT_EQ(lookup_backend("memory")->capabilities(),
            (BackendCapabilities{LogPlacement::Memory, false}));
  EXPECT_EQ(lookup_backend("filesystem")->capabilities(),
            (BackendCapabilities{LogPlacement::Filesystem, true}));
  // Lookup is case-sensitive and returns null for an unknown kind.
  EXPECT_EQ(lookup_backend("Memory"), nullptr);
}

TEST(BackendRegistry, ValidatesKinds) {
  for (const char* kind : {"S3", "", "my_kind", "my kind", "s3\n"}) {
    // A new registry for each kind keeps one attempt from influencing the next.
    BackendRegistry registry;
    auto result = registry.register_backends({fake(kind)});
    ASSERT_FALSE(result.has_value()) << kind;
    EXPECT_EQ(result.error().kind, RegistryErrorKind::InvalidKind);
    EXPECT_EQ(result.error().message(), "invalid storage backend kind " + quote_text(kind));
  }
  BackendRegistry registry;
  // Digits and hyphens are allowed, and a kind may begin with a digit. The listing is sorted and
  // not in order of registration, so 0x comes first.
  EXPECT_TRUE(registry.register_backends({fake("s3"), fake("s3-v2"), fake("0x")}).has_value());
  EXPECT_EQ(registry.kinds(), (Kinds{"0x", "filesystem", "memory", "s3", "s3-v2"}));
  EXPECT_TRUE(registry.register_backends({}).has_value());
}

TEST(BackendRegistry, RegistersAllOrNothing) {
  BackendRegistry registry;
  // The first entry is valid by itself, but the clash on the second must keep both out.
  auto builtin = registry.register_backends({fake("a"), fake("memory")});
  ASSERT_FALSE(builtin.has_value());
  EXPECT_EQ(builtin.error().message(), "storage backend \"memory\" is already registered");
  // The repeated a comes before the invalid B, and the batch reports the defect it meets first.
  // The list of kinds checked at the end shows that neither failed batch left a or b behind.
  auto twice = registry.register_backends({fake("a"), fake("b"), fake("a"), fake("B")});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, RegistryErrorKind::AlreadyRegistered);
  EXPECT_EQ(twice.error().backend_kind, "a");
  EXPECT_EQ(registry.kinds(), (Kinds{"filesystem", "memory"}));
}

TEST(BackendRegistry, InsertsUnderTheKindThatWasChecked) {
  BackendRegistry registry;
  // Answers good once and an invalid kind from then on. A registry that asked again after
  // validating would store the backend under the unchecked answer, so the checked string itself
  // must become the key.
  auto shifty = std::make_shared<FakeBackend>(Kinds{"good", "Not Valid"});
  ASSERT_TRUE(registry.register_backends({shifty}).has_value());
  EXPECT_EQ(registry.lookup("good"), shifty);
  EXPECT_EQ(registry.kinds(), (Kinds{"filesystem", "good", "memory"}));
}

TEST(BuiltInBackends, MemoryOpensFreshStoresAndHasNoExistingOnes) {
  MemoryBackend backend;
  auto first = await(backend.open(BackendConfig::object()));
  // The configuration is ignored, and each call creates a separate store: the root written to the
  // first must be absent from the second.
  auto second = await(backend.open(BackendConfig{{"ignored", 1}}));
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(await((*first)->cas_root("r", std::nullopt, Bytes{1})).has_value());
  EXPECT_EQ(testing::await_ok((*second)->get_root("r")), std::nullopt);
  // Memory holds nothing that could be opened again, so this fails with the same wording as an
  // unregistered kind.
  auto existing = await(backend.open_existing(BackendConfig::object()));
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error().message(),
            "storage backend \"memory\" is not available; install or load its plugin");
}

TEST(BuiltInBackends, FilesystemCreatesOrRequiresTheTree) {
  std::string pattern = (fs::temp_directory_path() / "tavoro-backend-XXXXXX").native();
  // mkdtemp replaces the six X characters in place, so from here on pattern is the name of the
  // directory that was really created.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // A child that does not exist yet, so that open has to create the tree itself.
  fs::path root = fs::path(pattern) / "store";
  FilesystemBackend backend;
  BackendConfig config{{"root", root.native()}, {"extra", true}};

  // Must run before open, which creates the directories this call expects to be missing.
  auto missing = await(backend.open_existing(config));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "the transactor's local storage at " + root.native() +
                                           " is not reachable from this process");
  auto created = await(backend.open(config));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(fs::is_directory(root / "blobs") && fs::is_directory(root / "roots"));
  ASSERT_TRUE(await((*created)->cas_root("db:x", std::nullopt, Bytes{7})).has_value());
  auto existing = await(backend.open_existing(config));
  ASSERT_TRUE(existing.has_value());
  // A second store on the same directory reads the root written through the first, so the value
  // went to the file system and not just into the object.
  EXPECT_EQ(testing::await_ok((*existing)->get_root("db:x")), std::optional<Bytes>(Bytes{7}));
  fs::remove_all(pattern);
}

TEST(BuiltInBackends, FilesystemConfigurationErrors) {
  struct Case {
    BackendConfig config;
    const char* message;
  };
  // Field names are case-sensitive, so Root counts as missing. A null root is present with the
  // wrong type, which is a different error from an absent one.
  const Case cases[] = {
      {BackendConfig::object(),
       "invalid storage configuration for \"filesystem\": missing field `root`"},
      {BackendConfig{{"Root", "/x"}},
       "invalid storage configuration for \"filesystem\": missing field `root`"},
      {BackendConfig{{"root", 5}},
       "invalid storage configuration for \"filesystem\": invalid type: number 5, expected path "
       "string"},
      {BackendConfig{{"root", nullptr}},
       "invalid storage configuration for \"filesystem\": invalid type: null, expected path "
       "string"},
  };
  FilesystemBackend backend;
  for (const auto& c : cases) {
    auto opened = await(backend.open(c.config));
    ASSERT_FALSE(opened.has_value()) << c.message;
    EXPECT_EQ(opened.error().kind, StoreErrorKind::InvalidConfiguration);
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

// Opens existing stores only, remembering the configuration it was given.
class RecordingBackend final : public Backend {
 public:
  std::string kind() const override { return "recording"; }
  BackendCapabilities capabilities() const override { return {LogPlacement::RootStore, true}; }
  StoreTask<SharedStore> open(BackendConfig) override {
    // Fails on purpose: if opening an existing store ever went through open, the test would see
    // this error instead of a store.
    co_return std::unexpected(StoreError::backend_failed("recording", "open must not be used"));
  }
  // Takes the configuration by value, so the coroutine owns it and can move it into the list.
  StoreTask<SharedStore> open_existing(BackendConfig config) override {
    configs.push_back(std::move(config));
    co_return SharedStore(std::make_shared<MemoryStore>());
  }
  std::vector<BackendConfig> configs;
};

TEST(OpenExistingStore, LooksTheKindUpAndOpensWhatExists) {
  BackendRegistry registry;
  auto backend = std::make_shared<RecordingBackend>();
  ASSERT_TRUE(registry.register_backends({backend}).has_value());

  const BackendConfig config{{"bucket", "b"}};
  auto opened = await(open_existing_store({"recording", config}, registry));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_NE(*opened, nullptr);
  // Equality with a one-element list shows that the backend was called exactly once and got the
  // configuration unchanged.
  EXPECT_EQ(backend->configs, std::vector<BackendConfig>{config});

  auto unknown = await(open_existing_store({"s3", config}, registry));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(),
            "storage backend \"s3\" is not available; install or load its plugin");
  // The process's registry: a missing filesystem tree is not created.
  const fs::path root = fs::temp_directory_path() / "tavoro-no-such-store" / "store";
  auto missing = await(open_existing_store({"filesystem", BackendConfig{{"root", root.native()}}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, StoreErrorKind::LocalStorageUnreachable);
  EXPECT_FALSE(fs::exists(root));
}

TEST(BackendConfig, CompactTextWithSortedKeys) {
  // Keys are given out of order at both levels, because sorting must also reach nested objects.
  BackendConfig config{{"root", "/data/db"}, {"a", {{"z", 1}, {"b", nullptr}}}};
  EXPECT_EQ(config_to_json_text(config), R"({"a":{"b":null,"z":1},"root":"/data/db"})");
  EXPECT_EQ(config_to_json_text(BackendConfig{{"k", "caf\xc3\xa9"}}), "{\"k\":\"caf\xc3\xa9\"}");
}

}  // namespace
}  // namespace tavoro::store
