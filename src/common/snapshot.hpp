#pragma once
// A process-wide setting as an immutable snapshot: readers take a shared
// pointer to the current value and keep it for as long as they need it;
// a replacement (tests) installs a new value without touching the one that
// readers already hold.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace pelko {

template <typename T>
class Snapshot {
 public:
  // `make` builds the first value on first use (the defaults, or the
  // environment's values).
  explicit Snapshot(std::function<T()> make = [] { return T{}; }) : make_(std::move(make)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> get() {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::make_shared<const T>(make_());
    return value_;
  }

  void set(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_.swap(next);
  }

 private:
  std::mutex mutex_;
  std::function<T()> make_;
  std::shared_ptr<const T> value_;
};

}  // namespace pelko
