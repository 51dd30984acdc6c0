#pragma once
// A value bundled with the lock that guards it. `lock()` returns a proxy that holds
// the lock for as long as it lives, so the data can only be reached under its lock:
//
//   Guarded<std::vector<Record>> records;
//   records.lock()->push_back(r);             // one statement, one critical section
//   { auto list = records.lock(); copy = *list; }
//
// SharedGuarded adds `lock_shared()` for reader-writer use (readers get a const view).

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tarvo {

template <class T, class Lock>
class LockedRef {
 public:
  LockedRef(T& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }

 private:
  T* value_;
  Lock lock_;
};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}

  LockedRef<T, std::unique_lock<std::mutex>> lock() {
    return {value_, std::unique_lock<std::mutex>(mutex_)};
  }
  LockedRef<const T, std::unique_lock<std::mutex>> lock() const {
    return {value_, std::unique_lock<std::mutex>(mutex_)};
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

template <class T>
class SharedGuarded {
 public:
  SharedGuarded() = default;
  explicit SharedGuarded(T value) : value_(std::move(value)) {}

  LockedRef<T, std::unique_lock<std::shared_mutex>> lock() {
    return {value_, std::unique_lock<std::shared_mutex>(mutex_)};
  }
  LockedRef<const T, std::shared_lock<std::shared_mutex>> lock_shared() const {
    return {value_, std::shared_lock<std::shared_mutex>(mutex_)};
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace tarvo
