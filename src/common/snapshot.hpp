#pragma once
// A process-wide setting as an immutable snapshot: readers take a shared
// pointer to the current value and keep it for as long as they need it;
// a replacement (tests) installs a new value without touching the one that
// readers already hold.
//
// Connections read settings far more often than anything replaces them, so
// a read is one atomic load of the shared pointer and takes no lock; only
// the first read, which builds the value, is serialised.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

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
    if (auto value = value_.load(std::memory_order_acquire)) return value;
    std::call_once(made_, [this] {
      // A value installed by set() in the meantime stays.
      std::shared_ptr<const T> none;
      value_.compare_exchange_strong(none, std::make_shared<const T>(make_()), std::memory_order_acq_rel);
    });
    return value_.load(std::memory_order_acquire);
  }

  void set(T value) { value_.store(std::make_shared<const T>(std::move(value)), std::memory_order_release); }

 private:
  std::once_flag made_;
  std::function<T()> make_;
  std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace pelko
