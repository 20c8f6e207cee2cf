#pragma once
// A process-wide setting as an immutable snapshot: readers take a shared
// pointer to the current value and keep it for as long as they need it;
// a replacement (tests) installs a new value without touching the one that
// readers already hold.
//
// Connections read settings far more often than anything replaces them, so
// a read is one atomic load and touches no lock and no reference count:
// every value installed stays alive, unchanged, as long as the snapshot (a
// process-wide object), and the pointer readers get holds no count of its
// own. Only tests replace values, a few times each.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pelko {

template <typename T>
class Snapshot {
 public:
  // `make` builds the first value on first use (the defaults, or the
  // environment's values); it runs at most once.
  explicit Snapshot(std::function<T()> make = [] { return T{}; }) : make_(std::move(make)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> get() {
    const T* value = current_.load(std::memory_order_acquire);
    if (value == nullptr) value = first();
    return std::shared_ptr<const T>(std::shared_ptr<const T>(), value);
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    install(std::make_unique<const T>(std::move(value)));
  }

 private:
  const T* first() {
    std::lock_guard lock(mutex_);
    // A value installed by set() or by a racing first read stays.
    if (const T* value = current_.load(std::memory_order_acquire)) return value;
    return install(std::make_unique<const T>(make_()));
  }

  const T* install(std::unique_ptr<const T> value) {
    const T* raw = value.get();
    kept_.push_back(std::move(value));
    current_.store(raw, std::memory_order_release);
    return raw;
  }

  std::mutex mutex_;
  std::function<T()> make_;
  std::vector<std::unique_ptr<const T>> kept_;  // every value ever installed
  std::atomic<const T*> current_{nullptr};
};

}  // namespace pelko
