#include "tavoro/store/open_store.hpp"

#include <utility>

namespace tavoro::store {

StoreTask<SharedStore> open_existing_store(StorageDescriptor descriptor) {
  return open_existing_store(std::move(descriptor), backend_registry());
}

StoreTask<SharedStore> open_existing_store(StorageDescriptor descriptor,
                                           const BackendRegistry& registry) {
  // The registry's lock is held for the lookup alone, never while the backend opens.
  std::shared_ptr<Backend> backend = registry.lookup(descriptor.kind);
  if (!backend) co_return std::unexpected(StoreError::backend_not_available(descriptor.kind));
  auto opening = backend->open_existing(std::move(descriptor.config));
  co_return co_await std::move(opening);
}

}  // namespace tavoro::store
