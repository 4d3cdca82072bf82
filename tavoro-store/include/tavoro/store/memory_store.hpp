// A store held in process memory, forgotten when the last handle goes.
#pragma once

#include <memory>

#include "tavoro/store/store.hpp"

namespace tavoro::store {

struct MemoryState;

// Copies of a MemoryStore share one state. Root names are not checked: any text, the empty one
// included, names a root. Every operation runs on the blocking pool.
class MemoryStore final : public Store {
 public:
  // A new, empty store.
  MemoryStore();

  StoreTask<BlobId> put(std::span<const std::uint8_t> bytes) override;
  StoreTask<std::optional<Bytes>> get(BlobId id) override;
  StoreTask<void> delete_blob(BlobId id) override;
  StoreTask<BlobIdStream> list_open() override;
  StoreTask<std::optional<Bytes>> get_root(std::string name) override;
  StoreTask<void> cas_root(std::string name, std::optional<Bytes> expected,
                           Bytes new_value) override;
  StoreTask<void> delete_root(std::string name) override;
  StoreTask<std::vector<std::string>> list_roots(std::string prefix) override;

 private:
  std::shared_ptr<MemoryState> state_;
};

}  // namespace tavoro::store
