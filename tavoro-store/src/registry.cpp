/*
 * Maps backend kinds to shared backend objects, for one process-wide registry or for separate
 * instances. Lookups and listings take the mutex shared and return copies, so callers use the
 * results without the lock. Registration takes it exclusively and checks a whole batch before
 * adding any of it. The free functions at the end forward to the process-wide instance.
 */
#include "tavoro/store/registry.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "tavoro/core/message.hpp"
#include "tavoro/store/quoted_text.hpp"

namespace tavoro::store {

std::string RegistryError::message() const {
  switch (kind) {
    case RegistryErrorKind::InvalidKind:
      return core::render_message("invalid storage backend kind {}", quote_text(backend_kind));
    case RegistryErrorKind::AlreadyRegistered:
      return core::render_message("storage backend {} is already registered",
                                  quote_text(backend_kind));
  }
  // Reached only if `kind` holds a value outside the enumerators above.
  return {};
}

// The empty check is needed because all_of is true for an empty range. "s3" passes; "S3" and
// "my_kind" do not.
bool is_valid_backend_kind(std::string_view kind) {
  return !kind.empty() && std::ranges::all_of(kind, [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

// No lock is needed here, since no other thread can reach the object while it is being
// constructed.
BackendRegistry::BackendRegistry() {
  backends_.emplace("filesystem", std::make_shared<FilesystemBackend>());
  backends_.emplace("memory", std::make_shared<MemoryBackend>());
}

std::shared_ptr<Backend> BackendRegistry::lookup(std::string_view kind) const {
  std::shared_lock lock(mutex_);
  auto found = backends_.find(kind);
  // The returned pointer shares ownership, so the backend stays alive after the lock is released.
  return found == backends_.end() ? nullptr : found->second;
}

std::vector<std::string> BackendRegistry::kinds() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> names;
  names.reserve(backends_.size());
  for (const auto& entry : backends_)
    names.push_back(entry.first);
  return names;
}

std::expected<void, RegistryError> BackendRegistry::register_backends(
    std::vector<std::shared_ptr<Backend>> backends) {
  // Held across both loops, so that no other registration can take a kind between its check and
  // its insertion.
  std::unique_lock lock(mutex_);
  // Each backend goes in under the kind that was checked: asking it again could give an answer
  // that was never validated.
  std::vector<std::string> checked;
  std::set<std::string, std::less<>> seen;
  for (const auto& backend : backends) {
    std::string kind = backend->kind();
    if (!is_valid_backend_kind(kind)) {
      return std::unexpected(RegistryError{RegistryErrorKind::InvalidKind, std::move(kind)});
    }
    // `seen` catches duplicates inside the batch: with two backends of kind "s3", the second is
    // refused although backends_ does not hold the first yet.
    if (backends_.contains(kind) || !seen.insert(kind).second) {
      return std::unexpected(RegistryError{RegistryErrorKind::AlreadyRegistered, std::move(kind)});
    }
    checked.push_back(std::move(kind));
  }
  // Every kind has passed by now, and checked[i] belongs to backends[i] because the first loop
  // adds exactly one kind per backend.
  for (std::size_t i = 0; i < backends.size(); ++i) {
    backends_.emplace(std::move(checked[i]), std::move(backends[i]));
  }
  return {};
}

BackendRegistry& backend_registry() {
  static BackendRegistry registry;  // thread-safe initialisation, exactly once
  return registry;
}

std::shared_ptr<Backend> lookup_backend(std::string_view kind) {
  return backend_registry().lookup(kind);
}

std::vector<std::string> list_backend_kinds() {
  return backend_registry().kinds();
}

std::expected<void, RegistryError> register_backends(
    std::vector<std::shared_ptr<Backend>> backends) {
  return backend_registry().register_backends(std::move(backends));
}

}  // namespace tavoro::store
