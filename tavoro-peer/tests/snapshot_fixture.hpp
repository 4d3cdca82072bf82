// Shared by the segment source, snapshot and start tests: a scratch directory-tree store, a
// source that counts and can be told to misbehave, and a key source with scripted answers.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "snapshot_writer.hpp"
#include "tavoro/core/keyword.hpp"
#include "tavoro/peer/class_key_source.hpp"
#include "tavoro/peer/segment_source.hpp"
#include "tavoro/store/filesystem_store.hpp"

namespace tavoro::peer {

// A fresh directory-tree store under the system's temporary directory, removed afterwards.
class ScratchStore {
 public:
  ScratchStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavoro-peer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    auto opened = store::FilesystemStore::open(dir_ / "store");
    if (!opened) throw std::runtime_error(opened.error().message());
    store_ = *opened;
  }
  ~ScratchStore() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  [[nodiscard]] const store::SharedStore& store() const { return store_; }
  // A directory beside the store, for a segment cache.
  [[nodiscard]] std::filesystem::path cache_dir() const { return dir_ / "cache"; }

 private:
  std::filesystem::path dir_;
  store::SharedStore store_;
};

// Blobs and roots held in memory, with every request counted. `replace` makes a blob answer
// with other bytes than the ones its id names; `failure` fails every segment fetch.
class CountingSource final : public SegmentSource {
 public:
  store::StoreTask<store::SegmentBytes> fetch_segment(store::BlobId id) override {
    segment_calls += 1;
    std::optional<store::StoreError> failing;
    store::SegmentBytes found;
    {
      std::lock_guard lock(mutex_);
      failing = failure;
      if (auto blob = blobs.find(id); blob != blobs.end())
        found = std::make_shared<const store::Bytes>(blob->second);
    }
    if (failing) co_return std::unexpected(*failing);
    co_return found;
  }
  store::StoreTask<std::optional<store::Bytes>> fetch_root(std::string name) override {
    root_calls += 1;
    std::lock_guard lock(mutex_);
    auto root = roots.find(name);
    co_return root == roots.end() ? std::nullopt : std::optional<store::Bytes>(root->second);
  }

  // Stores `bytes` under their id and gives it.
  store::BlobId add(store::Bytes bytes) {
    store::BlobId id = store::blob_id_of(bytes);
    blobs[id] = std::move(bytes);
    return id;
  }

  std::map<store::BlobId, store::Bytes> blobs;
  std::map<std::string, store::Bytes> roots;
  std::optional<store::StoreError> failure;
  std::atomic<int> segment_calls{0};
  std::atomic<int> root_calls{0};

 private:
  std::mutex mutex_;
};

// Answers unwrap_storage_key from a script: each call takes the next answer (a key or a refusal
// message) and records the epoch it was asked for. Resolving class keys always fails.
class ScriptedKeySource final : public ClassKeySource {
 public:
  using Answer = std::expected<SecretKey, std::string>;

  explicit ScriptedKeySource(std::vector<Answer> answers)
      : answers_(answers.begin(), answers.end()) {}

  asio::awaitable<std::expected<SecretKey, core::KeyMaterialError>> resolve_class_key(
      std::string key_id, std::uint32_t) override {
    co_return std::unexpected(core::KeyMaterialError::no_current_epoch(std::move(key_id)));
  }
  asio::awaitable<std::expected<EpochKey, core::KeyMaterialError>> current_class_key(
      std::string key_id) override {
    co_return std::unexpected(core::KeyMaterialError::no_current_epoch(std::move(key_id)));
  }
  asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> wrap_storage_key(
      store::KeyManifest, std::uint32_t, SecretKey) override {
    co_return std::unexpected(std::string("not used"));
  }
  asio::awaitable<std::expected<SecretKey, std::string>> unwrap_storage_key(
      store::KeyManifest, std::uint32_t kek_epoch, std::vector<std::uint8_t>) override {
    std::lock_guard lock(mutex_);
    asked.push_back(kek_epoch);
    if (answers_.empty()) co_return std::unexpected(std::string("no more answers"));
    Answer answer = answers_.front();
    answers_.pop_front();
    co_return answer;
  }

  std::vector<std::uint32_t> asked;

 private:
  std::mutex mutex_;
  std::deque<Answer> answers_;
};

inline const core::EntityId kName{100};
inline const core::EntityId kAlice{(std::uint64_t{2} << 42) | 1001};

inline core::Datom name_datom(std::string_view name, std::uint64_t t, bool added = true) {
  return core::Datom{kAlice, kName, core::DatomValue::str(name), core::EntityId::tx_entity(t),
                     added};
}

// A database whose one person was renamed at t 2, published at `basis`; with the history group
// when asked.
inline testing::SnapshotSpec renamed_person_spec(bool with_history = false,
                                                 std::uint64_t basis = 2) {
  testing::SnapshotSpec spec;
  spec.basis_t = basis;
  spec.next_user_sequence = 1002;
  core::Attribute name;
  name.id = kName;
  spec.attributes.attrs[kName] = name;
  const core::Keyword ident = core::parse_keyword(":person/name");
  spec.attributes.idents.by_keyword[ident] = kName;
  spec.attributes.idents.by_id[kName] = ident;
  spec.current = {name_datom("Alicia", 2)};
  if (with_history)
    spec.history = {name_datom("Alice", 1), name_datom("Alice", 2, false), name_datom("Alicia", 2)};
  return spec;
}

}  // namespace tavoro::peer
