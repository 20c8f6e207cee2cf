#pragma once
// The log records the process writes while a LogCapture lives: the level
// filter is set, and every record goes here instead of to standard error.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace pelko::testing {

class LogCapture {
 public:
  // Every target of the program at trace level.
  static constexpr std::string_view kTraceAll = "vivivarirera_rav=trace";

  // Installs `filter` (the PELKO_PROXY_LOG syntax) and captures from now on.
  // One capture at a time.
  explicit LogCapture(std::string_view filter = kTraceAll);
  // Stops capturing and puts the default filter back.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // All records so far, one after the other.
  std::string text() const;
  std::vector<std::string> records() const;
  // The records that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const;
  bool contains(std::string_view needle) const;
  // How often `needle` occurs in all records together.
  std::size_t count(std::string_view needle) const;
  // Polls until a record contains `needle`, for up to `timeout`.
  bool eventually_contains(std::string_view needle, std::chrono::milliseconds timeout = kPatience) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

}  // namespace pelko::testing
