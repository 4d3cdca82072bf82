/*
 * Pins down the store's text and naming rules: quoting, error messages, blob ids, root names and
 * their lock files, and how a failing blocking task is reported. Most tests walk a table of inputs
 * with the exact output expected, so a change of wording or of an accepted name shows up here. The
 * lock test needs a real directory and a second thread, and the last test sends a throwing closure
 * through the store's task runner.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "store_task.hpp"
#include "tavoro/runtime/block_on.hpp"
#include "tavoro/store/blob_id.hpp"
#include "tavoro/store/quoted_text.hpp"
#include "tavoro/store/root_name.hpp"
#include "tavoro/store/store_error.hpp"

namespace tavoro::store {
namespace {

namespace fs = std::filesystem;

TEST(QuotedText, EscapesWhatIsNotPlainlyPrintable) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"a/b", "\"a/b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {std::string_view("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9 au lait", "\"caf\xc3\xa9 au lait\""},        // é and the blank stay
      {"e\xcc\x81", "\"e\\u{301}\""},                            // combining acute accent
      {"\xe0\xa4\x95\xe0\xa4\x83", "\"\xe0\xa4\x95\\u{903}\""},  // spacing mark (visarga)
      {"\xe2\x83\x9d", "\"\\u{20dd}\""},                         // enclosing circle
      {"\xe2\x80\x8b", "\"\\u{200b}\""},                         // zero-width space (format)
      {"\xc2\xa0", "\"\\u{a0}\""},                               // no-break space (separator)
      {"\xee\x80\x80", "\"\\u{e000}\""},                         // private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},              // emoji, printable
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},  // invalid byte: replacement character
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_text(c.text), c.quoted) << c.quoted;
}

TEST(QuotedText, OptionalBytesAndLossyText) {
  // No value and an empty value print differently, so a root that is missing can be told from one
  // that holds no bytes.
  EXPECT_EQ(optional_bytes_text(std::nullopt), "None");
  EXPECT_EQ(optional_bytes_text(Bytes{}), "Some([])");
  EXPECT_EQ(optional_bytes_text(Bytes{1, 2, 255}), "Some([1, 2, 255])");
  // The two bytes are the start of a three-byte sequence and are replaced together, not one by
  // one.
  EXPECT_EQ(lossy_utf8("ok\xe2\x82"), "ok\xef\xbf\xbd");  // a truncated sequence is one U+FFFD
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
}

TEST(StoreError, Messages) {
  BlobId a = blob_id_of(Bytes{});
  BlobId b = blob_id_of(Bytes{1});
  struct Case {
    StoreError error;
    std::string message;
  };
  // Each row builds an error through its factory and gives the full message. Root values print as
  // decimal bytes, so 0x61 and 0x62 appear as 97 and 98. blob_id_mismatch takes the expected id
  // first, though the message names the returned one first. Quoted names are escaped, as with the
  // quote in a"b, while the path is printed without quotes and its invalid byte becomes U+FFFD.
  const Case cases[] = {
      {StoreError::io(std::make_error_code(std::errc::permission_denied)),
       "store I/O failed: Permission denied"},
      {StoreError::root_cas_failed(Bytes{1, 2}, std::nullopt),
       "root CAS failed: expected Some([1, 2]), actual None"},
      {StoreError::root_cas_failed(std::nullopt, Bytes{0x61, 0x62}),
       "root CAS failed: expected None, actual Some([97, 98])"},
      {StoreError::digest_mismatch(a),
       "blob content did not match digest " + std::string(a.text())},
      {StoreError::missing_reachable_blob(a),
       "reachable blob is missing: " + std::string(a.text())},
      {StoreError::storage_key_epoch_unavailable(7),
       "encrypted blob requires unavailable storage-key epoch 7"},
      {StoreError::blob_id_mismatch(a, b),
       "blob store returned id " + std::string(b.text()) + ", expected " + std::string(a.text())},
      {StoreError::encryption_failed(core::CryptoError::authentication_failed()),
       "encrypted blob failed: authentication failed"},
      {StoreError::storage_key_unavailable(core::KeyMaterialError::no_current_epoch("k1")),
       "storage key unavailable: key k1 has no current epoch"},
      {StoreError::no_storage_key_configured("sales", "k1"),
       "database \"sales\" is encrypted under key k1; no storage key is configured"},
      {StoreError::invalid_key_manifest("bad line"), "invalid key manifest: bad line"},
      {StoreError::key_manifest_too_new(3, 1),
       "key manifest format 3 is newer than supported format 1"},
      {StoreError::unsupported_algorithm("rot13"),
       "unsupported storage encryption algorithm \"rot13\""},
      {StoreError::epochs_exhausted(), "storage key epochs are exhausted"},
      {StoreError::invalid_root_name("a\"b"), "invalid root name \"a\\\"b\""},
      {StoreError::blocking_task_failed("gone"), "store blocking task failed: gone"},
      {StoreError::backend_not_available("postgres"),
       "storage backend \"postgres\" is not available; install or load its plugin"},
      {StoreError::invalid_configuration("filesystem", "missing field `root`"),
       "invalid storage configuration for \"filesystem\": missing field `root`"},
      {StoreError::backend_failed("s3", "timeout"), "storage backend \"s3\" failed: timeout"},
      {StoreError::local_storage_unreachable(fs::path("/data/\xff")),
       "the transactor's local storage at /data/\xef\xbf\xbd is not reachable from this process"},
      // A key provider's own refusal, even an empty one, stands as it is.
      {StoreError::storage_key_refused(""), "storage key unavailable: "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.message(), c.message);
  // Index 14 is the invalid root name row, so a row inserted above it moves the target of this
  // check.
  EXPECT_EQ(cases[14].error.kind, StoreErrorKind::InvalidRootName);
}

TEST(BlobId, ComputedAndParsed) {
  EXPECT_EQ(blob_id_of(Bytes{}).text(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The same bytes give the same id, which is what lets an id be recomputed to check content.
  EXPECT_EQ(blob_id_of(Bytes{1, 2}), blob_id_of(Bytes{1, 2}));
  std::string lower(blob_id_of(Bytes{}).text());
  std::string upper = "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262";
  EXPECT_EQ(parse_blob_id(lower), blob_id_of(Bytes{}));
  // Upper-case digits are accepted and kept as written. Equality follows the spelling, so this id
  // differs from the lower-case one although both spell the same digest.
  auto parsed_upper = parse_blob_id(upper);
  ASSERT_TRUE(parsed_upper.has_value());
  EXPECT_EQ(parsed_upper->text(), upper);
  EXPECT_NE(*parsed_upper, blob_id_of(Bytes{}));
  // These are 63 characters, 65 characters, 64 with a `g` at the end, none at all, and 64 blanks:
  // both the length and each character have to be right.
  for (const std::string& bad :
       {lower.substr(1), lower + "0", lower.substr(1) + "g", std::string(), std::string(64, ' ')}) {
    EXPECT_FALSE(parse_blob_id(bad).has_value()) << bad;
  }
}

TEST(RootNames, PathsAndExtensions) {
  EXPECT_EQ(database_root_name("sales"), "db:sales");
  EXPECT_EQ(meta_root_name("sales"), "meta:sales");
  // Just the last extension matters, so a.lock.v2 is a valid root although it contains .lock.
  // Colons, a leading dot and a trailing dot are accepted as well.
  for (const char* name : {"...", "db:x", "a.lock.v2", ".x", "db:x.y", "a."}) {
    auto path = root_path("/s", name);
    ASSERT_TRUE(path.has_value()) << name;
    EXPECT_EQ(*path, fs::path("/s/roots") / name);
  }
  // Refused are the empty name, the two directory names, either kind of slash, and the endings
  // .lock and .tmp. A root called a.lock would share its path with the lock file of root `a`.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "/", "\\", "a.lock", "db:x.tmp"}) {
    auto path = root_path("/s", name);
    ASSERT_FALSE(path.has_value()) << name;
    EXPECT_EQ(path.error().kind, StoreErrorKind::InvalidRootName);
  }
  struct Case {
    const char* name;
    const char* lock;
  };
  // The last extension is replaced, so db:sales.v2 and db:sales end up with the same lock file. A
  // leading dot starts no extension, so .x becomes .x.lock. A trailing dot counts as an empty
  // extension, which gives a.lock for "a." and three dots in all for "...".
  for (auto [name, lock] : {Case{"db:sales", "db:sales.lock"}, Case{"db:sales.v2", "db:sales.lock"},
                            Case{".x", ".x.lock"}, Case{"...", "...lock"}, Case{"a.", "a.lock"}}) {
    EXPECT_EQ(with_extension(name, "lock"), lock) << name;
  }
}

TEST(RootNames, RootsSharingALockFileAreLockedOneAfterTheOther) {
  std::string pattern = (fs::temp_directory_path() / "tavoro-root-lock-XXXXXX").native();
  // mkdtemp writes the chosen name into the string it is given, so `pattern` has to be modifiable
  // and `dir` is taken from it afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path dir = pattern;
  fs::create_directories(dir / "roots");
  {
    // a.x and a.y both map to a.lock, so the two different roots exclude each other.
    auto first = lock_root_file(dir, "a.x");
    ASSERT_TRUE(first.has_value());
    std::atomic<bool> second_held{false};
    // The async policy forces a second thread. A deferred task would not start before get(), and
    // nothing would be competing for the lock in the meantime.
    auto second = std::async(std::launch::async, [&] {
      auto lock = lock_root_file(dir, "a.y");
      second_held = true;
      return lock.has_value();
    });
    // Gives the other thread time to reach the lock. If it starts late, second_held is still false
    // and the check holds all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_held.load());
    { RootLock released = std::move(*first); }  // unlocks a.lock
    // The first lock must be gone by now, because get() waits for the thread and the thread waits
    // for that lock.
    EXPECT_TRUE(second.get());
  }
  // Unlocking leaves the lock file in place.
  EXPECT_TRUE(fs::exists(dir / "roots" / "a.lock"));
  // The roots directory is not created on demand, so a missing one is reported as an I/O error.
  auto missing = lock_root_file(dir / "nowhere", "a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, StoreErrorKind::Io);
  fs::remove_all(dir);
}

// A closure of a store operation that fails on the blocking pool: its own text, said once.
TEST(StoreTask, AFailedBlockingTaskGivesItsFailureOnce) {
  // The exception does not reach the caller: run_store_task turns it into an error result of kind
  // BlockingTaskFailed that carries the exception's text.
  auto failing = []() -> StoreResult<int> { throw std::runtime_error("disk on fire"); };
  auto got = runtime::block_on(run_store_task(failing));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, StoreErrorKind::BlockingTaskFailed);
  // Comparing the whole message shows that the prefix is added once and not repeated by an outer
  // layer.
  EXPECT_EQ(got.error().message(), "store blocking task failed: disk on fire");
}

}  // namespace
}  // namespace tavoro::store
