/*
 * Runs the directory-tree store on real files in a temporary directory and looks past its
 * interface at the names and contents it keeps in blobs/ and roots/. Several tests plant, damage
 * or delete files behind an open store and check what its operations then answer. Two tests rely
 * on Linux's /proc: one counts open descriptors to see a listing's scan end, and the other starts
 * this same binary again as worker processes that compete for one root.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store_conformance.hpp"
#include "tavoro/store/filesystem_store.hpp"
#include "tavoro/store/quoted_text.hpp"
#include "tavoro/store/root_name.hpp"

extern char** environ;

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;
using testing::await;
using testing::await_ok;
using testing::bytes_of;

// A fresh directory per test, removed afterwards.
class FilesystemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the XXXXXX, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "tavoro-fs-store-XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<FilesystemStore> open_store(const fs::path& root) {
    auto store = FilesystemStore::open(root);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? *store : nullptr;
  }

  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename());
    // Directory iteration has no set order, so the names are sorted before tests compare them with
    // a fixed list.
    std::ranges::sort(names);
    return names;
  }

  static void write_file(const fs::path& path, std::string_view content) {
    // Opening truncates an existing file, which lets a test replace a blob's content. The unnamed
    // stream closes at the end of the statement, so the bytes are written out before the caller
    // goes on.
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST_F(FilesystemStoreTest, PassesTheStoreConformanceChecks) {
  // Each call of the factory opens a new directory, store0, then store1 and so on, so no store
  // sees what an earlier one wrote.
  int next = 0;
  testing::check_store_conformance(
      [&] { return open_store(dir_ / ("store" + std::to_string(next++))); });
}

TEST_F(FilesystemStoreTest, KeepsOneFilePerBlobAndRootBesideTheRootsLockFile) {
  auto store = open_store(dir_ / "a" / "b");  // missing parents are created
  EXPECT_EQ(names_in(dir_ / "a" / "b"), (std::vector<std::string>{"blobs", "roots"}));
  auto id = await(store->put(bytes_of("content")));
  EXPECT_EQ(names_in(dir_ / "a" / "b" / "blobs"),
            std::vector<std::string>{std::string(id->text())});
  // The lock's name replaces the root's last extension: "db:x.v2" is guarded by "db:x.lock", not
  // by "db:x.v2.lock".
  ASSERT_TRUE(await(store->cas_root("db:x.v2", std::nullopt, bytes_of("r"))).has_value());
  EXPECT_EQ(names_in(dir_ / "a" / "b" / "roots"),
            (std::vector<std::string>{"db:x.lock", "db:x.v2"}));
  EXPECT_EQ(await_ok(store->list_roots("")), std::vector<std::string>{"db:x.v2"});
  // Opening again changes nothing.
  auto again = open_store(dir_ / "a" / "b");
  EXPECT_EQ(await_ok(again->get(*id)), std::optional<Bytes>(bytes_of("content")));
  auto modified = await_ok(store->modified_at(*id));
  ASSERT_TRUE(modified.has_value());
  EXPECT_LE(*modified, std::chrono::system_clock::now());
}

TEST_F(FilesystemStoreTest, ChangedOrTruncatedBlobFilesAreCaughtByGet) {
  auto store = open_store(dir_);
  auto id = await(store->put(bytes_of("the original bytes")));
  fs::path file = dir_ / "blobs" / id->text();
  // The second text is a prefix of the stored content and the third is an empty file, so
  // truncation must be caught just as foreign bytes are.
  for (std::string_view damaged : {"other bytes", "the orig", ""}) {
    write_file(file, damaged);
    auto got = await(store->get(*id));
    ASSERT_FALSE(got.has_value()) << damaged;
    EXPECT_EQ(got.error().kind, StoreErrorKind::DigestMismatch);
    EXPECT_EQ(got.error().message(),
              "blob content did not match digest " + std::string(id->text()));
    // Only get reads the content.
    EXPECT_EQ(await_ok(store->contains(*id)), true);
  }
}

TEST_F(FilesystemStoreTest, FilesDeletedUnderneathGiveAbsenceOrIoErrors) {
  auto store = open_store(dir_);
  auto id = await(store->put(bytes_of("x")));
  // One missing blob file counts as ordinary absence: empty results, false, and a delete that
  // succeeds.
  fs::remove(dir_ / "blobs" / id->text());
  EXPECT_EQ(await_ok(store->get(*id)), std::nullopt);
  EXPECT_EQ(await_ok(store->contains(*id)), false);
  EXPECT_EQ(await_ok(store->modified_at(*id)), std::nullopt);
  EXPECT_TRUE(await(store->delete_blob(*id)).has_value());

  // A missing directory is an error instead. The listing must not pass for an empty store, and the
  // cas fails without making roots/ again.
  fs::remove_all(dir_ / "roots");
  auto roots = await(store->list_roots(""));
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error().kind, StoreErrorKind::Io);
  auto cas = await(store->cas_root("db:x", std::nullopt, bytes_of("v")));
  ASSERT_FALSE(cas.has_value());
  EXPECT_EQ(cas.error().kind, StoreErrorKind::Io);

  fs::remove_all(dir_ / "blobs");
  auto listing = await(store->list_open());
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().message(), "store I/O failed: No such file or directory");
}

TEST_F(FilesystemStoreTest, RefusesRootNamesThatAreNotPlainFileNames) {
  auto store = open_store(dir_);
  // Names ending in .lock and .tmp are refused because the store keeps its own lock and temporary
  // files under such names in roots/.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "/", "\\", "x.lock", "db:x.tmp"}) {
    auto got = await(store->get_root(name));
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().message(), "invalid root name " + quote_text(name));
    auto cas = await(store->cas_root(name, std::nullopt, bytes_of("v")));
    ASSERT_FALSE(cas.has_value()) << name;
    EXPECT_EQ(cas.error().kind, StoreErrorKind::InvalidRootName);
    EXPECT_EQ(await(store->delete_root(name)).error().kind, StoreErrorKind::InvalidRootName);
  }
  // The explicit length of 3 keeps the NUL in the name; built from a plain C string it would be
  // just "a".
  auto with_nul = await(store->get_root(std::string("a\0b", 3)));
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error().message(), "invalid root name \"a\\0b\"");
  // Leftover lock and temporary files never show up as roots.
  write_file(dir_ / "roots" / "db:y.tmp", "partial");
  write_file(dir_ / "roots" / ".lock", "kept: a leading full stop is no extension");
  EXPECT_EQ(await_ok(store->list_roots("")), std::vector<std::string>{".lock"});
}

TEST_F(FilesystemStoreTest, ListingSkipsEverythingButIdNamedFiles) {
  auto store = open_store(dir_);
  auto id = await(store->put(bytes_of("kept")));
  // Uppercase hex digits also make a valid id, so this file is listed, and its content is never
  // compared with its name.
  std::string upper(64, 'A');
  write_file(dir_ / "blobs" / upper, "not checked by listings");
  // Near misses by name: an id with a suffix, 63 and 65 digits, and 64 characters ending in "g".
  write_file(dir_ / "blobs" / (std::string(id->text()) + ".tmp"), "");
  write_file(dir_ / "blobs" / std::string(63, 'a'), "");
  write_file(dir_ / "blobs" / std::string(65, 'a'), "");
  write_file(dir_ / "blobs" / (std::string(63, 'a') + "g"), "");
  // This directory and the link below have valid 64-digit names, so only their file type rules
  // them out; the link is skipped even though it leads to a real blob.
  fs::create_directory(dir_ / "blobs" / std::string(64, 'b'));
  fs::create_symlink(dir_ / "blobs" / id->text(), dir_ / "blobs" / std::string(64, 'c'));
  auto ids = testing::listed_ids(*store);
  std::ranges::sort(ids);
  std::vector<BlobId> expected{*parse_blob_id(upper), *id};
  std::ranges::sort(expected);
  EXPECT_EQ(ids, expected);
}

// The iterator's own descriptor on /proc/self/fd is part of each count, so two counts can still be
// compared exactly.
std::size_t open_descriptor_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(FilesystemStoreTest, ListingStreamsManyFilesAndStopsWhenTheReaderGoes) {
  auto store = open_store(dir_);
  std::vector<BlobId> written;
  for (int i = 0; i < 300; ++i) {
    written.push_back(blob_id_of(bytes_of(std::to_string(i))));
    // The files go straight into blobs/ without a put, since a listing needs nothing but their
    // names.
    write_file(dir_ / "blobs" / written.back().text(), std::to_string(i));
  }
  auto listed = testing::listed_ids(*store);
  std::ranges::sort(listed);
  std::ranges::sort(written);
  EXPECT_EQ(listed, written);

  // A reader that takes one item and goes away: the scan, which holds the directory open and is
  // blocked on the full channel, must notice and end, closing the directory.
  std::size_t before = open_descriptor_count();
  {
    auto stream = await(store->list_open());
    auto first = await(stream->next());
    // The outer test says the stream has not ended, the inner one that the item is an id and not
    // an error.
    ASSERT_TRUE(first.has_value() && first->has_value());
  }
  // The scan ends some time after the stream is gone, so the count is polled. The deadline only
  // keeps a stuck scan from hanging the test; the check after the loop decides the result.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open_descriptor_count() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

// Run as a separate process by the test below: increments the counter root K times.
TEST(FilesystemStoreWorker, IncrementCounter) {
  const char* dir = std::getenv("TAVORO_CAS_WORKER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as a worker process";
  auto store = *FilesystemStore::open(dir);
  // Only a successful swap advances done, so each worker adds exactly 25 however many attempts it
  // loses.
  for (int done = 0; done < 25;) {
    // The value read here is also what the swap expects, so a change by another process in between
    // makes the swap fail and the loop read again. An absent root counts as 0 and is expected to
    // be absent, which makes the first increment a swap from nothing to "1".
    auto current = await_ok(store->get_root("counter"));
    int value = current ? std::stoi(std::string(current->begin(), current->end())) : 0;
    auto swapped = await(store->cas_root("counter", current, bytes_of(std::to_string(value + 1))));
    if (swapped) {
      ++done;
    } else {
      // Losing the race is the one failure allowed. Another kind fails the test, and with it the
      // worker's exit status, which the parent checks.
      ASSERT_EQ(swapped.error().kind, StoreErrorKind::RootCasFailed);
    }
  }
}

TEST_F(FilesystemStoreTest, ProcessesIncrementingOneRootByCasReachTheExactTotal) {
  // The spawn takes arrays of plain pointers ended by a null, so env, exe and filter must stay
  // alive and unchanged until the last worker has started.
  std::string env = "TAVORO_CAS_WORKER_DIR=" + dir_.native();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e)
    envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  // The link leads to the running binary, so the workers are this same program, narrowed by the
  // filter to the one worker test.
  std::string exe = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=FilesystemStoreWorker.IncrementCounter";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  constexpr int kWorkers = 4;
  std::vector<pid_t> workers;
  // All workers start before the first is waited for; waiting inside this loop would run them one
  // after another, and no swaps would compete.
  for (int i = 0; i < kWorkers; ++i) {
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    workers.push_back(pid);
  }
  for (pid_t pid : workers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = open_store(dir_);
  // Four workers with 25 increments each must give 100; a lost update would leave less.
  EXPECT_EQ(await_ok(store->get_root("counter")),
            std::optional<Bytes>(bytes_of(std::to_string(kWorkers * 25))));
}

}  // namespace
}  // namespace tavoro::store
