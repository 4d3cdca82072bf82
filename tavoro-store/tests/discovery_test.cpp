#include "tavoro/store/discovery.hpp"

#include <cstdint>
#include <memory>
#include <string>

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

v1::StorageConnection s3_storage(std::string key, std::string secret, std::uint64_t expires) {
  v1::StorageConnection storage;
  auto& s3 = *storage.mutable_s3();
  s3.set_bucket("b");
  s3.set_access_key_id(std::move(key));
  s3.set_secret_access_key(std::move(secret));
  s3.set_expires_unix_seconds(expires);
  return storage;
}

v1::StorageConnection plugin_storage(std::string kind, std::string config_json) {
  v1::StorageConnection storage;
  storage.mutable_plugin()->set_kind(std::move(kind));
  storage.mutable_plugin()->set_config_json(std::move(config_json));
  return storage;
}

TEST(DiscoveryTest, EveryBackendCase) {
  v1::StorageConnection filesystem;
  filesystem.mutable_filesystem()->set_data_dir("/var/data");
  v1::StorageConnection postgres;
  postgres.mutable_postgresql()->set_connection_string("host=db");
  v1::StorageConnection turso;
  turso.mutable_turso()->set_path("file.db");
  v1::StorageConnection s3 = s3_storage("k", "s", 0);
  s3.mutable_s3()->set_region("eu");
  s3.mutable_s3()->set_session_token("t");

  const struct {
    v1::StorageConnection storage;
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
    ASSERT_TRUE(descriptor) << c.kind << " " << descriptor.error().message;
    EXPECT_EQ(descriptor->kind, c.kind);
    EXPECT_EQ(config_to_json_text(descriptor->config), c.config);
  }
}

TEST(DiscoveryTest, S3ExpiryIsANumberOnlyWhenPositiveAsSigned) {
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
  v1::StorageConnection memory;
  memory.mutable_memory();

  const struct {
    v1::StorageConnection storage;
    DescriptorError expected;
  } cases[] = {
      {v1::StorageConnection{}, DescriptorError::no_backend()},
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
    ASSERT_FALSE(descriptor) << c.storage.ShortDebugString();
    EXPECT_EQ(descriptor.error(), c.expected) << c.storage.ShortDebugString();
  }
}

TEST(DiscoveryTest, PluginConfigThatIsNotJson) {
  for (const std::string text : {"{", "", "{} x", "{\"a\":}"}) {
    const auto descriptor =
        descriptor_from_storage_info(plugin_storage("object-db", text), plugin_registry());
    ASSERT_FALSE(descriptor) << text;
    EXPECT_EQ(descriptor.error().kind, DescriptorError::Kind::InvalidConfig);
    EXPECT_EQ(descriptor.error().backend, "object-db");
    EXPECT_NE(descriptor.error().message.find("parse error"), std::string::npos)
        << descriptor.error().message;
  }
}

TEST(DiscoveryTest, ProcessRegistryHoldsOnlyTheBuiltInKinds) {
  v1::StorageConnection filesystem;
  filesystem.mutable_filesystem()->set_data_dir("data");
  const auto descriptor = descriptor_from_storage_info(filesystem);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->config, (json{{"root", "data/store"}}));

  v1::StorageConnection postgres;
  postgres.mutable_postgresql();
  const auto refused = descriptor_from_storage_info(postgres);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "storage backend \"postgres\" is not available; install and load its plugin");
}

TEST(DiscoveryTest, ConfigObjectAcceptsOnlyObjects) {
  EXPECT_TRUE(storage_config_object(json::object()));
  for (const json& value : {json(nullptr), json(true), json(1), json("x"), json::array()}) {
    const auto config = storage_config_object(value);
    ASSERT_FALSE(config) << value.dump();
    EXPECT_EQ(config.error(), "storage configuration must be a JSON object");
  }
}

}  // namespace
}  // namespace tavoro::store
