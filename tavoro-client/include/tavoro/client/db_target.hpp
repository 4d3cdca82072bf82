// DbTarget: a view together with the backend that answers reads under it. What a connection's
// db and sync hand back, what a transaction names as the database after it, and what each
// database object of the boundary holds.
#pragma once

#include <memory>

#include "tavoro/client/db_backend.hpp"
#include "tavoro/client/view_selector.hpp"

namespace tavoro::client {

// Never changes once made: a later view is a new target over the same backend. Copying one takes
// another shared reference to the same backend.
struct DbTarget {
  ViewSelector view;
  std::shared_ptr<const DbBackend> backend;
};

}  // namespace tavoro::client
