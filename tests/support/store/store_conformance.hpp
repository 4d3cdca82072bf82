// Checks that every Store must pass, written once and run against each kind of store. Include
// this header from a test and call check_store_conformance with a factory of fresh stores.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/runtime/block_on.hpp"
#include "tavoro/store/store.hpp"

namespace tavoro::store {
// How test failures show ids and errors.
inline void PrintTo(const BlobId& id, std::ostream* out) {
  *out << id.text();
}
inline void PrintTo(const StoreError& error, std::ostream* out) {
  *out << error.message();
}
}  // namespace tavoro::store

namespace tavoro::store::testing {

using StoreFactory = std::function<SharedStore()>;

// Runs a store operation to its end; a hang ends the test run with a message instead.
template <class T>
T await(asio::awaitable<T> operation) {
  return runtime::block_on(std::move(operation), std::chrono::seconds(60));
}

// The result of a store operation that must succeed; a failure fails the test and gives T{}.
template <class T>
T await_ok(asio::awaitable<StoreResult<T>> operation) {
  auto result = await(std::move(operation));
  if (result) return std::move(*result);
  ADD_FAILURE() << result.error().message();
  return T{};
}

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Every item of the stream, errors included, until it ends.
inline std::vector<BlobIdItem> drain_stream(BlobIdStream& stream) {
  return await([](BlobIdStream& s) -> asio::awaitable<std::vector<BlobIdItem>> {
    std::vector<BlobIdItem> items;
    while (auto item = co_await s.next())
      items.push_back(std::move(*item));
    co_return items;
  }(stream));
}

// The ids a fresh listing gives; fails the test on an error item.
inline std::vector<BlobId> listed_ids(Store& store) {
  auto stream = await(store.list_open());
  EXPECT_TRUE(stream.has_value()) << stream.error().message();
  std::vector<BlobId> ids;
  if (!stream) return ids;
  for (auto& item : drain_stream(*stream)) {
    EXPECT_TRUE(item.has_value()) << item.error().message();
    if (item) ids.push_back(*item);
  }
  return ids;
}

inline void check_blobs(Store& store) {
  SCOPED_TRACE("blobs");
  Bytes hello = bytes_of("hello");
  auto id = await(store.put(hello));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, blob_id_of(hello));
  EXPECT_EQ(await(store.put(hello)), *id);  // same bytes, same single entry
  EXPECT_EQ(listed_ids(store), std::vector<BlobId>{*id});

  EXPECT_EQ(await_ok(store.get(*id)), std::optional<Bytes>(hello));
  EXPECT_EQ(await_ok(store.contains(*id)), true);
  // Ids compare as text: the upper-case spelling of a stored id names nothing.
  std::string upper(id->text());
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(await_ok(store.get(*parse_blob_id(upper))), std::optional<Bytes>());

  Bytes other = bytes_of("other");
  BlobId other_id = blob_id_of(other);
  EXPECT_EQ(await_ok(store.get(other_id)), std::optional<Bytes>());
  EXPECT_EQ(await_ok(store.contains(other_id)), false);
  EXPECT_EQ(await(store.put_if_absent(other)), other_id);
  EXPECT_EQ(await(store.put_if_absent(other)), other_id);
  EXPECT_EQ(await_ok(store.get(other_id)), std::optional<Bytes>(other));

  // Deletes succeed whether or not the blob is there.
  EXPECT_TRUE(await(store.delete_blob(other_id)).has_value());
  EXPECT_TRUE(await(store.delete_blob(other_id)).has_value());
  EXPECT_EQ(await_ok(store.contains(other_id)), false);
  EXPECT_EQ(await_ok(store.get(other_id)), std::optional<Bytes>());
  Bytes empty;
  EXPECT_EQ(await(store.put(empty)), blob_id_of(empty));
  EXPECT_EQ(await_ok(store.get(blob_id_of(empty))), std::optional<Bytes>(empty));
}

struct CasCase {
  const char* what;
  std::optional<Bytes> before;  // the root's value before the call; none: absent
  std::optional<Bytes> expected;
  const char* failure;  // the message, or null when the call succeeds
};

inline void check_root_cas(const StoreFactory& make_store) {
  SCOPED_TRACE("root compare-and-set");
  const Bytes v = bytes_of("v");
  const Bytes w = bytes_of("w");
  const Bytes empty;
  const CasCase cases[] = {
      {"create an absent root", std::nullopt, std::nullopt, nullptr},
      {"replace the expected value", v, v, nullptr},
      {"replace an empty value", empty, empty, nullptr},
      {"expected absent, root present", v, std::nullopt,
       "root CAS failed: expected None, actual Some([118])"},
      {"expected a value, root absent", std::nullopt, v,
       "root CAS failed: expected Some([118]), actual None"},
      {"expected empty is not absent", std::nullopt, empty,
       "root CAS failed: expected Some([]), actual None"},
      {"expected absent, root empty", empty, std::nullopt,
       "root CAS failed: expected None, actual Some([])"},
      {"other bytes", w, v, "root CAS failed: expected Some([118]), actual Some([119])"},
  };
  const Bytes next = bytes_of("next");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SharedStore store = make_store();
    if (c.before) {
      ASSERT_TRUE(await(store->cas_root("db:x", std::nullopt, *c.before)).has_value());
    }
    auto result = await(store->cas_root("db:x", c.expected, next));
    if (c.failure == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(await_ok(store->get_root("db:x")), std::optional<Bytes>(next));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, StoreErrorKind::RootCasFailed);
      EXPECT_EQ(result.error().message(), c.failure);
      EXPECT_EQ(await_ok(store->get_root("db:x")), c.before);
    }
  }
}

inline void check_roots(Store& store) {
  SCOPED_TRACE("roots");
  EXPECT_EQ(await_ok(store.get_root("db:none")), std::optional<Bytes>());
  EXPECT_TRUE(await(store.delete_root("db:none")).has_value());
  for (const char* name : {"db:b", "dbx", "db:a", "Db:z", "meta:a"}) {
    ASSERT_TRUE(await(store.cas_root(name, std::nullopt, bytes_of(name))).has_value()) << name;
  }
  using Names = std::vector<std::string>;
  EXPECT_EQ(await_ok(store.list_roots("db:")), (Names{"db:a", "db:b"}));
  EXPECT_EQ(await_ok(store.list_roots("")), (Names{"Db:z", "db:a", "db:b", "dbx", "meta:a"}));
  EXPECT_EQ(await_ok(store.get_root("meta:a")), std::optional<Bytes>(bytes_of("meta:a")));
  EXPECT_TRUE(await(store.delete_root("dbx")).has_value());
  EXPECT_TRUE(await(store.delete_root("dbx")).has_value());
  EXPECT_EQ(await_ok(store.get_root("dbx")), std::optional<Bytes>());
  EXPECT_EQ(await_ok(store.list_roots("db")), (Names{"db:a", "db:b"}));
}

inline void check_laziness(Store& store) {
  SCOPED_TRACE("operations do nothing before their first await");
  Bytes data = bytes_of("never stored");
  { auto dropped = store.put(data); }
  { auto dropped = store.cas_root("lazy", std::nullopt, data); }
  EXPECT_EQ(await_ok(store.contains(blob_id_of(data))), false);
  EXPECT_EQ(await_ok(store.get_root("lazy")), std::optional<Bytes>());
}

// Runs every check, each on a fresh store from `make_store`.
inline void check_store_conformance(const StoreFactory& make_store) {
  check_blobs(*make_store());
  check_root_cas(make_store);
  check_roots(*make_store());
  check_laziness(*make_store());
}

}  // namespace tavoro::store::testing
