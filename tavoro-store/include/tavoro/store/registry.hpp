// The process-wide registry of storage backends, by kind name.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavoro/store/backend.hpp"

namespace tavoro::store {

enum class RegistryErrorKind : std::uint8_t { InvalidKind, AlreadyRegistered };

struct RegistryError {
  RegistryErrorKind kind;
  std::string backend_kind;

  // "invalid storage backend kind {}" or "storage backend {} is already registered", the kind
  // in its quoted form.
  [[nodiscard]] std::string message() const;
};

// True when `kind` is not empty and holds only "-", 0-9 and a-z.
[[nodiscard]] bool is_valid_backend_kind(std::string_view kind);

// Backends by kind name. Entries are never removed or replaced. Thread-safe: lookups share a
// reader-writer lock that registration takes alone, so a lookup sees all or none of a batch.
class BackendRegistry {
 public:
  // A registry holding the built-in "filesystem" and "memory" backends.
  BackendRegistry();

  // The backend registered under exactly `kind`, or null.
  [[nodiscard]] std::shared_ptr<Backend> lookup(std::string_view kind) const;

  // Every registered kind, in ascending byte order.
  [[nodiscard]] std::vector<std::string> kinds() const;

  // Registers every backend of `backends` under its kind, or none of them: fails with
  // InvalidKind or AlreadyRegistered (a kind already here, or twice in the list) for the first
  // offending backend in list order. An empty list succeeds.
  [[nodiscard]] std::expected<void, RegistryError> register_backends(
      std::vector<std::shared_ptr<Backend>> backends);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Backend>, std::less<>> backends_;  // GUARDED_BY(mutex_)
};

// The process's registry, created with the built-in backends on first use.
[[nodiscard]] BackendRegistry& backend_registry();

// Shorthands for the process's registry.
[[nodiscard]] std::shared_ptr<Backend> lookup_backend(std::string_view kind);
[[nodiscard]] std::vector<std::string> list_backend_kinds();
[[nodiscard]] std::expected<void, RegistryError> register_backends(
    std::vector<std::shared_ptr<Backend>> backends);

}  // namespace tavoro::store
