/*
 * Keeps blobs and named roots in two in-memory maps behind one reader-writer lock. Each operation
 * packs its arguments and a shared pointer to that state into a job, hands it to run_store_task
 * and awaits the result. Inside the job a Reading or Writing guard covers the map access, and
 * results are copied out while it is held. An exception under a guard poisons the state, and later
 * guards then throw instead of touching the maps.
 */
#include "tavoro/store/memory_store.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "store_task.hpp"

namespace tavoro::store {

struct MemoryState {
  std::shared_mutex lock;
  std::unordered_map<BlobId, Bytes> blobs;  // GUARDED_BY(lock)
  std::map<std::string, Bytes> roots;       // GUARDED_BY(lock); std::string orders by bytes
  // Set when an operation ended abnormally while holding `lock`: the maps may be half changed.
  std::atomic<bool> poisoned{false};
};

namespace {

// Holds `lock` in mode Lock for one step; marks the state poisoned if the step throws.
template <template <class> class Lock>
class Guarded {
 public:
  // The flag is read after the lock is taken, so a change made by an earlier exclusive holder is
  // seen. If this throws, ~Guarded does not run, but held_ is already built and releases the lock.
  explicit Guarded(MemoryState& state) : state_(state), held_(state.lock) {
    if (state_.poisoned.load()) throw std::runtime_error("poisoned store lock");
  }
  ~Guarded() {
    // Comparing with the count at construction keeps a guard created during another unwinding (1
    // on entry, 1 on exit) from poisoning the state. This body runs before held_ is destroyed, so
    // the flag is set under the lock.
    if (std::uncaught_exceptions() > entered_) state_.poisoned.store(true);
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

 private:
  MemoryState& state_;
  Lock<std::shared_mutex> held_;
  int entered_ = std::uncaught_exceptions();
};

using Reading = Guarded<std::shared_lock>;
using Writing = Guarded<std::unique_lock>;

bool has_prefix(const std::string& name, const std::string& prefix) {
  // compare clips to the name's length, so "db" against the prefix "db:" is unequal, not an error.
  return name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

MemoryStore::MemoryStore() : state_(std::make_shared<MemoryState>()) {}

StoreTask<BlobId> MemoryStore::put(std::span<const std::uint8_t> bytes) {
  Bytes owned(bytes.begin(), bytes.end());
  auto job = [state = state_, owned = std::move(owned)]() -> StoreResult<BlobId> {
    BlobId id = blob_id_of(owned);  // hashed before the lock is taken
    Writing guard(*state);
    // Equal bytes give the same id, so a repeated put replaces the entry and adds none.
    state->blobs.insert_or_assign(id, owned);
    return id;
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<std::optional<Bytes>> MemoryStore::get(BlobId id) {
  auto job = [state = state_, id = std::move(id)]() -> StoreResult<std::optional<Bytes>> {
    Reading guard(*state);
    auto found = state->blobs.find(id);
    if (found == state->blobs.end()) return std::nullopt;
    return found->second;
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<void> MemoryStore::delete_blob(BlobId id) {
  auto job = [state = state_, id = std::move(id)]() -> StoreResult<void> {
    Writing guard(*state);
    state->blobs.erase(id);
    return {};
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<BlobIdStream> MemoryStore::list_open() {
  auto job = [state = state_]() -> StoreResult<std::vector<BlobId>> {
    Reading guard(*state);
    // The ids are copied so that the stream needs no lock while it is read; later puts and deletes
    // do not show in it.
    std::vector<BlobId> snapshot;
    snapshot.reserve(state->blobs.size());
    for (const auto& entry : state->blobs)
      snapshot.push_back(entry.first);
    return snapshot;
  };
  auto ids = co_await run_store_task(std::move(job));
  if (!ids) co_return std::unexpected(std::move(ids).error());
  co_return BlobIdStream::of_ids(std::move(*ids));
}

StoreTask<std::optional<Bytes>> MemoryStore::get_root(std::string name) {
  auto job = [state = state_, name = std::move(name)]() -> StoreResult<std::optional<Bytes>> {
    Reading guard(*state);
    auto found = state->roots.find(name);
    if (found == state->roots.end()) return std::nullopt;
    return found->second;
  };
  co_return co_await run_store_task(std::move(job));
}

// Compare and write happen under one exclusive lock, so no other writer can come between them. An
// empty `expected` means the root must not exist yet; a root holding zero bytes still counts as
// existing and fails that test.
StoreTask<void> MemoryStore::cas_root(std::string name, std::optional<Bytes> expected,
                                      Bytes new_value) {
  auto job = [state = state_, name = std::move(name), expected = std::move(expected),
              new_value = std::move(new_value)]() -> StoreResult<void> {
    Writing guard(*state);
    auto found = state->roots.find(name);
    std::optional<Bytes> current;
    if (found != state->roots.end()) current = found->second;
    if (current != expected) {
      // A mismatch is returned, not thrown, so it does not poison the state.
      return std::unexpected(StoreError::root_cas_failed(expected, std::move(current)));
    }
    state->roots.insert_or_assign(name, new_value);
    return {};
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<void> MemoryStore::delete_root(std::string name) {
  auto job = [state = state_, name = std::move(name)]() -> StoreResult<void> {
    Writing guard(*state);
    state->roots.erase(name);
    return {};
  };
  co_return co_await run_store_task(std::move(job));
}

StoreTask<std::vector<std::string>> MemoryStore::list_roots(std::string prefix) {
  auto job = [state = state_,
              prefix = std::move(prefix)]() -> StoreResult<std::vector<std::string>> {
    Reading guard(*state);
    std::vector<std::string> names;
    // Names sharing a prefix are adjacent in byte order: for "db:" the scan starts at the first
    // name not below it and stops at, say, "meta:a".
    for (auto it = state->roots.lower_bound(prefix);
         it != state->roots.end() && has_prefix(it->first, prefix); ++it) {
      names.push_back(it->first);
    }
    return names;
  };
  co_return co_await run_store_task(std::move(job));
}

}  // namespace tavoro::store
