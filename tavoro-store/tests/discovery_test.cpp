/*
 * Checks how descriptor_from_storage_info turns a storage connection into a backend kind and a
 * JSON configuration, and which error it gives when it can't. Most tests build connections with
 * the helpers here and look kinds up in plugin_registry(); the test of the process's registry
 * leaves that argument out and gets the default one. The tables hold one connection and its
 * expected outcome per row, and a failing row is named in the assertion's message.
 */
#include "tavoro/store/discovery.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "tavoro/store/quoted_text.hpp"

namespace tavoro::store {
namespace {

using nlohmann::json;

// A backend that only has a kind; discovery never opens stores.
class NamedBackend final : public Backend {
 public:
  explicit NamedBackend(std::string kind) : kind_(std::move(kind)) {}
  std::string kind() const override { return kind_; }
  BackendCapabilities capabilities() const override { return {LogPlacement::RootStore, false}; }
  StoreTask<SharedStore> open(BackendConfig) override { co_return nullptr; }
  StoreTask<SharedStore> open_existing(BackendConfig) override { co_return nullptr; }

 private:
  std::string kind_;
};

// A registry as after loading plugins for the other kinds (the process's own stays untouched).
const BackendRegistry& plugin_registry() {
  // Both statics are set up once, on the first call, so the kinds are registered a single time
  // however many tests ask. A failed registration is still reported by each of those tests, since
  // the check below runs on every call. The list has no "filesystem", yet EveryBackendCase
  // resolves that kind with this registry too.
  static BackendRegistry registry;
  static const bool registered =
      registry
          .register_backends(
              {std::make_shared<NamedBackend>("postgres"), std::make_shared<NamedBackend>("turso"),
               std::make_shared<NamedBackend>("s3"), std::make_shared<NamedBackend>("object-db")})
          .has_value();
  EXPECT_TRUE(registered);
  return registry;
}

// Fields not set here keep their defaults. The S3 row in EveryBackendCase shows what becomes of
// two of them: endpoint_url comes out as null and prefix as an empty string.
S3Storage s3_settings(std::string key, std::string secret, std::uint64_t expires) {
  S3Storage s3;
  s3.bucket = "b";
  s3.access_key_id = std::move(key);
  s3.secret_access_key = std::move(secret);
  s3.expires_unix_seconds = expires;
  return s3;
}

StorageConnection s3_storage(std::string key, std::string secret, std::uint64_t expires) {
  return {s3_settings(std::move(key), std::move(secret), expires)};
}

StorageConnection plugin_storage(std::string kind, std::string config_json) {
  return {PluginStorage{std::move(kind), std::move(config_json)}};
}

// What a failing case names in its message.
std::string describe_case(const StorageConnection& storage) {
  if (const auto* plugin = std::get_if<PluginStorage>(&storage.backend))
    return plugin->kind + " " + plugin->config_json;
  // Other backends show only their position in the variant, so this text holds no S3 keys.
  return std::to_string(storage.backend.index());
}

TEST(DiscoveryTest, EveryBackendCase) {
  // The connection names a data directory and the descriptor names the store below it: "/var/data"
  // becomes "/var/data/store".
  const StorageConnection filesystem{FilesystemStorage{"/var/data"}};
  const StorageConnection postgres{PostgreSqlStorage{"host=db"}};
  const StorageConnection turso{TursoStorage{"file.db"}};
  // The expiry of 0 comes out as null, while region and session token are set so that both appear
  // as strings.
  S3Storage s3_settings_with_region = s3_settings("k", "s", 0);
  s3_settings_with_region.region = "eu";
  s3_settings_with_region.session_token = "t";
  const StorageConnection s3{s3_settings_with_region};

  // Configurations are compared as compact text with their keys in alphabetical order. The
  // plugin's {"z":1,"a":[true]} is therefore expected back as {"a":[true],"z":1}: it is parsed and
  // written again, not passed through as text.
  const struct {
    StorageConnection storage;
    std::string kind;
    std::string config;
  } cases[] = {
      {filesystem, "filesystem", R"({"root":"/var/data/store"})"},
      {postgres, "postgres", R"({"connection_string":"host=db"})"},
      {turso, "turso", R"({"path":"file.db"})"},
      {s3, "s3",
       R"({"access_key_id":"k","bucket":"b","endpoint_url":null,"expires_unix_seconds":null,)"
       R"("prefix":"","region":"eu","secret_access_key":"s","session_token":"t"})"},
      {plugin_storage("object-db", R"({"z":1,"a":[true]})"), "object-db", R"({"a":[true],"z":1})"},
      {plugin_storage("object-db", "{}"), "object-db", "{}"},
  };
  for (const auto& c : cases) {
    const auto descriptor = descriptor_from_storage_info(c.storage, plugin_registry());
    // The error is read only when the assertion fails, because gtest evaluates the streamed part
    // just then.
    ASSERT_TRUE(descriptor) << c.kind << " " << descriptor.error().message;
    EXPECT_EQ(descriptor->kind, c.kind);
    EXPECT_EQ(config_to_json_text(descriptor->config), c.config);
  }
}

TEST(DiscoveryTest, S3ExpiryIsANumberOnlyWhenPositiveAsSigned) {
  // The wire value is unsigned but judged as a signed 64-bit number. 2^63 - 1 is the largest that
  // stays a number; 2^63 has the sign bit set and becomes null, as does ~0, which is -1 when
  // signed. 0 is not positive, so it is null as well.
  const struct {
    std::uint64_t wire;
    json expected;
  } cases[] = {
      {0, nullptr},          {1, 1u},          {(1ull << 63) - 1, (1ull << 63) - 1},
      {1ull << 63, nullptr}, {~0ull, nullptr},
  };
  for (const auto& c : cases) {
    const auto descriptor =
        descriptor_from_storage_info(s3_storage("k", "s", c.wire), plugin_registry());
    ASSERT_TRUE(descriptor);
    // at() throws for a missing key, so an expiry without a number must be present as null and not
    // left out.
    EXPECT_EQ(descriptor->config.at("expires_unix_seconds"), c.expected) << c.wire;
  }
}

TEST(DiscoveryTest, FailuresInTheirOrder) {
  const auto unsupported = [](std::string message) {
    return DescriptorError::unsupported(std::move(message));
  };
  const auto not_available = [](std::string kind) {
    return DescriptorError::unsupported("storage backend " + quote_text(kind) +
                                        " is not available; install and load its plugin");
  };
  const auto not_object = [](std::string kind) {
    return DescriptorError::invalid_config(std::move(kind),
                                           "storage configuration must be a JSON object");
  };
  const StorageConnection memory{MemoryStorage{}};

  // Where a row has two things wrong, it fixes which one is reported: with both S3 keys empty the
  // access key id is named, and the secret comes up only once "k" is given.
  const struct {
    StorageConnection storage;
    DescriptorError expected;
  } cases[] = {
      {StorageConnection{}, DescriptorError::no_backend()},
      {memory, unsupported("memory storage is confined to the transactor process")},
      {s3_storage("", "", 5), unsupported("S3 storage info omitted the read-only access key id")},
      {s3_storage("k", "", 5),
       unsupported("S3 storage info omitted the read-only secret access key")},
      {plugin_storage("object-db", "[]"), not_object("object-db")},
      {plugin_storage("object-db", "42"), not_object("object-db")},
      {plugin_storage("object-db", "null"), not_object("object-db")},
      // A configuration error is reported before an unregistered kind.
      {plugin_storage("nowhere", "\"text\""), not_object("nowhere")},
      {plugin_storage("nowhere", "{}"), not_available("nowhere")},
      {plugin_storage("Bad Kind", "{}"), not_available("Bad Kind")},
  };
  for (const auto& c : cases) {
    const auto descriptor = descriptor_from_storage_info(c.storage, plugin_registry());
    ASSERT_FALSE(descriptor) << describe_case(c.storage);
    EXPECT_EQ(descriptor.error(), c.expected) << describe_case(c.storage);
  }
}

TEST(DiscoveryTest, PluginConfigThatIsNotJson) {
  // The texts are cut short, empty, followed by extra characters, and lacking a value.
  for (const std::string text : {"{", "", "{} x", "{\"a\":}"}) {
    const auto descriptor =
        descriptor_from_storage_info(plugin_storage("object-db", text), plugin_registry());
    ASSERT_FALSE(descriptor) << text;
    EXPECT_EQ(descriptor.error().kind, DescriptorError::Kind::InvalidConfig);
    EXPECT_EQ(descriptor.error().backend, "object-db");
    // Only "parse error" is looked for, as the rest of the wording belongs to the JSON library.
    EXPECT_NE(descriptor.error().message.find("parse error"), std::string::npos)
        << descriptor.error().message;
  }
}

TEST(DiscoveryTest, ProcessRegistryHoldsOnlyTheBuiltInKinds) {
  const StorageConnection filesystem{FilesystemStorage{"data"}};
  // A relative directory stays relative: "data" becomes "data/store".
  const auto descriptor = descriptor_from_storage_info(filesystem);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->config, (json{{"root", "data/store"}}));

  // plugin_registry() adds postgres to its own object, so the kind stays unknown here.
  const StorageConnection postgres{PostgreSqlStorage{}};
  const auto refused = descriptor_from_storage_info(postgres);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "storage backend \"postgres\" is not available; install and load its plugin");
}

TEST(DiscoveryTest, ConfigObjectAcceptsOnlyObjects) {
  EXPECT_TRUE(storage_config_object(json::object()));
  // An empty array is refused although an empty object passes.
  for (const json& value : {json(nullptr), json(true), json(1), json("x"), json::array()}) {
    const auto config = storage_config_object(value);
    ASSERT_FALSE(config) << value.dump();
    EXPECT_EQ(config.error(), "storage configuration must be a JSON object");
  }
}

}  // namespace
}  // namespace tavoro::store
