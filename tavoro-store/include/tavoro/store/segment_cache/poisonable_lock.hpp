// A mutex around a value that remembers when a holder failed while holding it.
//
// A holder that leaves by an exception may have left the value half-changed, so every later
// `lock` refuses with CacheLockPoisoned instead of working on it. Only the cache's own teardown
// looks past the flag (`lock_ignoring_poison`).
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tavoro::store {

// A broken invariant: an earlier holder of a cache lock failed part-way through.
class CacheLockPoisoned : public std::runtime_error {
 public:
  CacheLockPoisoned() : std::runtime_error("cache lock poisoned") {}
};

template <class T>
class PoisonableLock {
 public:
  template <class... Args>
  explicit PoisonableLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (hold_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_ = true;
      }
    }
    T* operator->() const noexcept { return &owner_->value_; }
    T& operator*() const noexcept { return owner_->value_; }

   private:
    friend class PoisonableLock;
    explicit Guard(PoisonableLock& owner) : owner_(&owner), hold_(owner.mutex_) {}
    PoisonableLock* owner_;
    std::unique_lock<std::mutex> hold_;
    int exceptions_at_entry_ = std::uncaught_exceptions();
  };

  // Locks; throws CacheLockPoisoned (after unlocking) when an earlier holder failed.
  [[nodiscard]] Guard lock() {
    Guard guard(*this);
    if (poisoned_) {
      guard.hold_.unlock();
      throw CacheLockPoisoned();
    }
    return guard;
  }

  [[nodiscard]] Guard lock_ignoring_poison() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // GUARDED_BY(mutex_)
  T value_;                // GUARDED_BY(mutex_)
};

}  // namespace tavoro::store
