// The directory-tree store against files planted in its tree and against failing file system
// calls: nothing outside the store is written, nothing waits forever, no temporary file stays,
// and an error says whether the change was made.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "file_faults.hpp"
#include "store_conformance.hpp"
#include "tavoro/store/filesystem_store.hpp"
#include "tavoro/store/root_name.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;
using testing::await;
using testing::await_ok;
using testing::bytes_of;
using testing::FileCall;
using testing::FileFault;

class FilesystemStoreHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavoro-fs-hostile-XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    auto opened = FilesystemStore::open(root());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_ = *opened;
    fs::create_directories(outside());
  }

  void TearDown() override { fs::remove_all(scratch_); }

  fs::path root() const { return scratch_ / "store"; }
  fs::path outside() const { return scratch_ / "outside"; }
  fs::path roots() const { return root() / "roots"; }
  fs::path blobs() const { return root() / "blobs"; }

  static void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Names in `dir` ending in ".tmp".
  static int temp_files_in(const fs::path& dir) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dir))
      count += entry.path().extension() == ".tmp";
    return count;
  }
  static void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
  // Sets a file's modification time `age` into the past.
  static void age_file(const fs::path& path, std::chrono::hours age) {
    const auto then = std::chrono::system_clock::now() - age;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch());
    const timeval times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0);
  }

  fs::path scratch_;
  std::shared_ptr<FilesystemStore> store_;
};

TEST_F(FilesystemStoreHostileTest, PlantedLinksNeverLeadOutsideTheStore) {
  const fs::path victim = outside() / "victim";
  write_file(victim, "precious");
  // A link at the root's temporary name: the write replaces the link, not its target.
  fs::create_symlink(victim, roots() / "db:a.tmp");
  ASSERT_TRUE(await(store_->cas_root("db:a", std::nullopt, bytes_of("new"))).has_value());
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(roots() / "db:a"));
  EXPECT_EQ(await_ok(store_->get_root("db:a")), std::optional<Bytes>(bytes_of("new")));

  // A link as the lock file: refused, and nothing is created where it points.
  fs::create_symlink(outside() / "created", roots() / "db:b.lock");
  auto locked = await(store_->cas_root("db:b", std::nullopt, bytes_of("v")));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind, StoreErrorKind::Io);
  EXPECT_NE(locked.error().message().find("is not a regular file"), std::string::npos);
  EXPECT_FALSE(fs::exists(outside() / "created"));

  // Links as roots or blobs are not read through.
  fs::create_symlink(victim, roots() / "db:c");
  auto root = await(store_->get_root("db:c"));
  ASSERT_FALSE(root.has_value());
  EXPECT_NE(root.error().message().find("db:c is not a regular file"), std::string::npos);
  const BlobId id = blob_id_of(bytes_of("precious"));
  fs::create_symlink(victim, blobs() / id.text());
  EXPECT_FALSE(await(store_->get(id)).has_value());
  EXPECT_EQ(await_ok(store_->contains(id)), false);
  // A put of those bytes replaces the link with the blob's own file.
  EXPECT_EQ(await(store_->put(bytes_of("precious"))).value().text(), id.text());
  EXPECT_FALSE(fs::is_symlink(blobs() / id.text()));
  EXPECT_EQ(await_ok(store_->get(id)), std::optional<Bytes>(bytes_of("precious")));
}

// blobs/ or roots/ swapped for a link after open: every operation refuses it, and nothing is read
// or written where it points. A store whose directory is a link from the start does not open.
TEST_F(FilesystemStoreHostileTest, LinkedStoreDirectoriesAreNeverFollowed) {
  auto swap_for_link = [&](const fs::path& dir) {
    fs::rename(dir, dir.native() + ".real");
    fs::create_symlink(outside(), dir);
  };
  auto expect_refused = [](const StoreError& error, const fs::path& dir) {
    EXPECT_EQ(error.kind, StoreErrorKind::Io);
    EXPECT_EQ(error.message(),
              "store I/O failed: " + dir.native() + " is a symbolic link, which is not followed");
  };
  write_file(outside() / "db:old", "outside");
  swap_for_link(roots());
  auto cas = await(store_->cas_root("db:q", std::nullopt, bytes_of("v")));
  ASSERT_FALSE(cas.has_value());
  expect_refused(cas.error(), roots());
  auto read = await(store_->get_root("db:old"));
  ASSERT_FALSE(read.has_value());
  expect_refused(read.error(), roots());
  EXPECT_FALSE(await(store_->delete_root("db:old")).has_value());
  EXPECT_FALSE(await(store_->list_roots("")).has_value());
  EXPECT_FALSE(lock_root_file(root(), "db:q").has_value());
  auto reopened = FilesystemStore::open(root());
  ASSERT_FALSE(reopened.has_value());
  expect_refused(reopened.error(), roots());

  fs::remove(roots());
  fs::rename(roots().native() + ".real", roots());
  swap_for_link(blobs());
  const BlobId id = blob_id_of(bytes_of("blob"));
  write_file(outside() / std::string(id.text()), "blob");
  auto put = await(store_->put(bytes_of("blob")));
  ASSERT_FALSE(put.has_value());
  expect_refused(put.error(), blobs());
  EXPECT_FALSE(await(store_->get(id)).has_value());
  EXPECT_EQ(await_ok(store_->contains(id)), false);
  EXPECT_FALSE(await(store_->modified_at(id)).has_value());
  EXPECT_FALSE(await(store_->delete_blob(id)).has_value());
  EXPECT_FALSE(await(store_->list_open()).has_value());

  // Nothing was written, removed or locked outside.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside()))
    names.push_back(entry.path().filename().native());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{std::string(id.text()), "db:old"}));
}

TEST_F(FilesystemStoreHostileTest, SpecialFilesAndHugeRootsFailAtOnce) {
  // A link to an endless device, a FIFO with no writer, a directory: each a clear error.
  fs::create_symlink("/dev/zero", roots() / "db:zero");
  make_fifo(roots() / "db:fifo");
  fs::create_directory(roots() / "db:dir");
  for (const char* name : {"db:zero", "db:fifo", "db:dir"}) {
    auto got = await(store_->get_root(name));
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().kind, StoreErrorKind::Io) << name;
    auto cas = await(store_->cas_root(name, std::nullopt, bytes_of("v")));
    ASSERT_FALSE(cas.has_value()) << name;
  }
  const BlobId id = blob_id_of(bytes_of("x"));
  make_fifo(blobs() / id.text());
  EXPECT_FALSE(await(store_->get(id)).has_value());
  make_fifo(roots() / "db:q.lock");
  EXPECT_FALSE(await(store_->delete_root("db:q")).has_value());

  // A root file past the limit is refused without being read whole.
  {
    std::ofstream big(roots() / "db:big", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kMaxRootBytes));
    big.put('x');
  }
  auto big = await(store_->get_root("db:big"));
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("is larger than the limit of 268435456 bytes"),
            std::string::npos);
}

TEST_F(FilesystemStoreHostileTest, FailedWritesLeaveNoTemporaryFiles) {
  ASSERT_TRUE(await(store_->cas_root("db:a", std::nullopt, bytes_of("old"))).has_value());
  {
    FileFault full(FileCall::Write, testing::name_ends_with(".tmp"), ENOSPC);
    auto cas = await(store_->cas_root("db:a", bytes_of("old"), bytes_of("new")));
    ASSERT_FALSE(cas.has_value());
    EXPECT_EQ(cas.error().message(), "store I/O failed: No space left on device");
    auto put = await(store_->put(bytes_of("blob")));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(full.hits(), 2);
  }
  {
    FileFault rename(FileCall::Rename, testing::name_ends_with(".tmp"), EIO);
    EXPECT_FALSE(await(store_->cas_root("db:a", bytes_of("old"), bytes_of("new"))).has_value());
    EXPECT_FALSE(await(store_->put(bytes_of("blob"))).has_value());
  }
  EXPECT_EQ(temp_files_in(roots()), 0);
  EXPECT_EQ(temp_files_in(blobs()), 0);
  EXPECT_EQ(await_ok(store_->get_root("db:a")), std::optional<Bytes>(bytes_of("old")));
  // With room again, the same writes succeed.
  EXPECT_TRUE(await(store_->cas_root("db:a", bytes_of("old"), bytes_of("new"))).has_value());
  EXPECT_TRUE(await(store_->put(bytes_of("blob"))).has_value());
}

TEST_F(FilesystemStoreHostileTest, OpenRemovesOnlyStaleTemporaryFiles) {
  const std::string id(blob_id_of(bytes_of("x")).text());
  const fs::path stale_blob = blobs() / (id + ".00000000deadbeef.tmp");
  const fs::path fresh_blob = blobs() / (id + ".00000000feedface.tmp");
  const fs::path stale_root = roots() / "db:a.tmp";
  const fs::path stray = blobs() / "notes.tmp";  // not a writer's: left alone
  const fs::path stale_link = blobs() / (id + ".0000000000000001.tmp");
  for (const fs::path& path : {stale_blob, fresh_blob, stale_root, stray})
    write_file(path, "partial");
  fs::create_symlink(outside(), stale_link);
  for (const fs::path& path : {stale_blob, stale_root, stray, stale_link})
    age_file(path, kStaleTempFileAge + std::chrono::hours(1));
  age_file(fresh_blob, kStaleTempFileAge - std::chrono::hours(1));

  ASSERT_TRUE(FilesystemStore::open(root()).has_value());
  EXPECT_FALSE(fs::exists(stale_blob));
  EXPECT_FALSE(fs::exists(stale_root));
  EXPECT_TRUE(fs::exists(fresh_blob));
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_TRUE(fs::is_symlink(stale_link));
  EXPECT_TRUE(fs::exists(outside()));
}

// A flush that fails after the rename: the change is visible, and the error says it is.
TEST_F(FilesystemStoreHostileTest, AFailedFlushAfterTheRenameReportsTheChangeInPlace) {
  FileFault flush(
      FileCall::Fsync, [](const std::string& path) { return fs::is_directory(path); }, EIO);
  auto expect_in_place = [](const StoreError& error) {
    ASSERT_EQ(error.kind, StoreErrorKind::Io);
    EXPECT_TRUE(error.change_in_place);
    EXPECT_EQ(error.message(),
              "store I/O failed: the change is in place but may not be durable: "
              "Input/output error");
  };
  auto cas = await(store_->cas_root("db:a", std::nullopt, bytes_of("v")));
  ASSERT_FALSE(cas.has_value());
  expect_in_place(cas.error());
  EXPECT_EQ(await_ok(store_->get_root("db:a")), std::optional<Bytes>(bytes_of("v")));

  auto put = await(store_->put(bytes_of("blob")));
  ASSERT_FALSE(put.has_value());
  expect_in_place(put.error());
  EXPECT_EQ(await_ok(store_->get(blob_id_of(bytes_of("blob")))),
            std::optional<Bytes>(bytes_of("blob")));

  auto removed = await(store_->delete_root("db:a"));
  ASSERT_FALSE(removed.has_value());
  expect_in_place(removed.error());
  EXPECT_EQ(await_ok(store_->get_root("db:a")), std::nullopt);
  EXPECT_EQ(temp_files_in(roots()), 0);
  EXPECT_EQ(temp_files_in(blobs()), 0);
}

}  // namespace
}  // namespace tavoro::store
