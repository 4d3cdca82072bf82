#include "tavoro/store/discovery.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "tavoro/core/message.hpp"
#include "tavoro/store/quoted_text.hpp"

namespace tavoro::store {
namespace {

using nlohmann::json;

// Where the directory-tree store lives inside the transactor's data directory.
constexpr std::string_view kStoreSubdirectory = "store";

// A description of the kind, or the configuration it carries, before the registry check.
struct Described {
  std::string kind;
  json config;
};

// The transactor leaves optional S3 texts empty when they are absent.
json text_or_null(const std::string& text) {
  return text.empty() ? json(nullptr) : json(text);
}

std::expected<Described, DescriptorError> describe(const S3Storage& s3) {
  if (s3.access_key_id.empty())
    return std::unexpected(
        DescriptorError::unsupported("S3 storage info omitted the read-only access key id"));
  if (s3.secret_access_key.empty())
    return std::unexpected(
        DescriptorError::unsupported("S3 storage info omitted the read-only secret access key"));
  // The expiry travels unsigned but means a signed count of seconds: 0 and anything that would
  // be negative mean no expiry.
  const auto expires = static_cast<std::int64_t>(s3.expires_unix_seconds);
  return Described{
      "s3",
      {{"bucket", s3.bucket},
       {"prefix", s3.prefix},
       {"region", text_or_null(s3.region)},
       {"endpoint_url", text_or_null(s3.endpoint_url)},
       {"access_key_id", s3.access_key_id},
       {"secret_access_key", s3.secret_access_key},
       {"session_token", text_or_null(s3.session_token)},
       {"expires_unix_seconds", expires > 0 ? json(s3.expires_unix_seconds) : json(nullptr)}}};
}

// The JSON reader's description of why `text` is not JSON, or none when it is.
class ParseErrorCatcher : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& failure) override {
    error = failure.what();
    return false;
  }
};

std::expected<Described, DescriptorError> describe(const PluginStorage& plugin) {
  // The reader reports through its SAX interface so that no exception is involved.
  ParseErrorCatcher catcher;
  json::sax_parse(plugin.config_json, &catcher);
  if (catcher.error)
    return std::unexpected(DescriptorError::invalid_config(plugin.kind, *catcher.error));
  return Described{plugin.kind, json::parse(plugin.config_json, nullptr, false)};
}

std::expected<Described, DescriptorError> describe(std::monostate) {
  return std::unexpected(DescriptorError::no_backend());
}

std::expected<Described, DescriptorError> describe(const MemoryStorage&) {
  return std::unexpected(
      DescriptorError::unsupported("memory storage is confined to the transactor process"));
}

std::expected<Described, DescriptorError> describe(const FilesystemStorage& filesystem) {
  const auto root = std::filesystem::path(filesystem.data_dir) / kStoreSubdirectory;
  return Described{"filesystem", {{"root", root.string()}}};
}

std::expected<Described, DescriptorError> describe(const PostgreSqlStorage& postgresql) {
  return Described{"postgres", {{"connection_string", postgresql.connection_string}}};
}

std::expected<Described, DescriptorError> describe(const TursoStorage& turso) {
  return Described{"turso", {{"path", turso.path}}};
}

}  // namespace

std::expected<BackendConfig, std::string> storage_config_object(json value) {
  if (!value.is_object()) return std::unexpected("storage configuration must be a JSON object");
  return BackendConfig(std::move(value));
}

std::expected<StorageDescriptor, DescriptorError> descriptor_from_storage_info(
    const StorageConnection& storage) {
  return descriptor_from_storage_info(storage, backend_registry());
}

std::expected<StorageDescriptor, DescriptorError> descriptor_from_storage_info(
    const StorageConnection& storage, const BackendRegistry& registry) {
  auto described =
      std::visit([](const auto& backend) { return describe(backend); }, storage.backend);
  if (!described) return std::unexpected(std::move(described.error()));
  auto config = storage_config_object(std::move(described->config));
  if (!config)
    return std::unexpected(
        DescriptorError::invalid_config(described->kind, std::move(config.error())));
  // Only whether the kind is there matters: the caller looks it up again to open the store.
  if (!registry.lookup(described->kind))
    return std::unexpected(DescriptorError::unsupported(
        core::render_message("storage backend {} is not available; install and load its plugin",
                             quote_text(described->kind))));
  return StorageDescriptor{std::move(described->kind), std::move(*config)};
}

}  // namespace tavoro::store
