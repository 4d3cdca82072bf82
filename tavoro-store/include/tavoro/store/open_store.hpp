// Opening the store that a storage descriptor names, through the backend registered for its kind.
#pragma once

#include "tavoro/store/backend.hpp"
#include "tavoro/store/discovery.hpp"
#include "tavoro/store/registry.hpp"

namespace tavoro::store {

// The existing store of `descriptor`: its kind is looked up in the process's registry (absent:
// BackendNotAvailable "storage backend {} is not available; install or load its plugin" with
// the kind), then the backend's open_existing runs on the descriptor's configuration and its
// result is given unchanged. Creates no storage.
[[nodiscard]] StoreTask<SharedStore> open_existing_store(StorageDescriptor descriptor);

// The same against `registry` instead of the process's registry. REQUIRES: `registry` outlives
// the operation.
[[nodiscard]] StoreTask<SharedStore> open_existing_store(StorageDescriptor descriptor,
                                                         const BackendRegistry& registry);

}  // namespace tavoro::store
