// How a transactor says where its storage is: one backend case and its settings, as plain values.
// Whoever speaks the transactor's protocol fills this in; storage itself never sees the messages.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tavoro::store {

// Storage that lives inside the transactor's process.
struct MemoryStorage {
  friend bool operator==(const MemoryStorage&, const MemoryStorage&) = default;
};

struct FilesystemStorage {
  std::string data_dir;  // the transactor's data directory (the store is a subdirectory of it)
  friend bool operator==(const FilesystemStorage&, const FilesystemStorage&) = default;
};

struct PostgreSqlStorage {
  std::string connection_string;
  friend bool operator==(const PostgreSqlStorage&, const PostgreSqlStorage&) = default;
};

struct TursoStorage {
  std::string path;
  friend bool operator==(const TursoStorage&, const TursoStorage&) = default;
};

// Read-only credentials for a bucket; empty texts stand for absent values.
struct S3Storage {
  std::string bucket;
  std::string prefix;
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string region;
  std::string endpoint_url;
  // Seconds since the Unix epoch read as a signed count; 0 and negative values mean no expiry.
  std::uint64_t expires_unix_seconds = 0;
  friend bool operator==(const S3Storage&, const S3Storage&) = default;
};

// A backend provided by a plugin: its kind and its configuration as JSON text.
struct PluginStorage {
  std::string kind;
  std::string config_json;
  friend bool operator==(const PluginStorage&, const PluginStorage&) = default;
};

// A storage connection; std::monostate when the transactor named no backend.
struct StorageConnection {
  std::variant<std::monostate, MemoryStorage, FilesystemStorage, PostgreSqlStorage, TursoStorage,
               S3Storage, PluginStorage>
      backend;
  friend bool operator==(const StorageConnection&, const StorageConnection&) = default;
};

}  // namespace tavoro::store
