/*
 * Checks the parts of connecting that need no server: backend names, endpoint checks, and
 * discovery with nothing to contact.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavoro/ffi/boundary_connect.hpp"
#include "tavoro/runtime/block_on.hpp"

namespace tavoro::ffi {
namespace {

using K = BoundaryErrorKind;

TEST(BoundaryConnect, StorageKindNames) {
  struct Row {
    store::StorageConnection storage;
    std::string name;
  };
  // The plugin name mixes case, a hyphen and a space, so any normalising of it would show.
  const std::vector<Row> rows = {
      {{store::MemoryStorage{}}, "memory"},
      {{store::FilesystemStorage{"/data"}}, "filesystem"},
      {{store::PostgreSqlStorage{"host=x"}}, "postgres"},
      {{store::TursoStorage{"db"}}, "turso"},
      {{store::S3Storage{}}, "s3"},
      {{store::PluginStorage{"Vault-KV 2", "{}"}}, "Vault-KV 2"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(storage_backend_kind_name(row.storage), row.name);
  // An empty connection holds no backend, which must be an error and not a name.
  EXPECT_EQ(storage_backend_kind_name({}).error(),
            BoundaryError::make(K::StorageError, "transactor returned no direct-storage backend"));
}

TEST(BoundaryConnect, EndpointChecksComeBeforeTheNetwork) {
  const auto blank =
      BoundaryError::make(K::ConnectionFailedError, "a peer-server endpoint is required");
  // The last text joins two- and three-byte white space, so a check by single bytes would wrongly
  // accept it.
  for (const char* text : {"", " \t\r\n", "\u00a0\u3000\u2028 "})
    EXPECT_EQ(check_peer_server_endpoint(text), blank) << text;
  // One visible character is enough despite a leading space, and U+200B is not white space by the
  // Unicode property.
  for (const char* text : {" http://x:1", "\u200b", "a"})
    EXPECT_EQ(check_peer_server_endpoint(text), std::nullopt) << text;
  EXPECT_EQ(check_transactor_endpoints({}),
            BoundaryError::make(K::ConnectionFailedError,
                                "at least one transactor endpoint is required"));
  EXPECT_EQ(check_transactor_endpoints({""}), std::nullopt);
  // The empty endpoint list leaves discovery nothing to try, so the task finishes with its error
  // and needs no network.
  const auto none = runtime::block_on(boundary_discover_storage_backend({{}, "db", {}, {}}));
  EXPECT_EQ(none.error(), BoundaryError::make(K::ConnectionFailedError,
                                              "no transactor endpoint accepted storage discovery"));
}

}  // namespace
}  // namespace tavoro::ffi
