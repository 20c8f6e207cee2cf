#include "support/log_capture.hpp"

#include "common/log.hpp"
#include "support/test_support.hpp"

namespace pelko::testing {

LogCapture::LogCapture(std::string_view filter) {
  log::init(filter, log::Style::Never);
  log::set_sink_for_tests([this](std::string_view record) {
    std::lock_guard lock(mutex_);
    records_.emplace_back(record);
  });
}

LogCapture::~LogCapture() {
  log::set_sink_for_tests(nullptr);
  log::init("", log::Style::Never);
}

std::string LogCapture::text() const {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& r : records_) all += r;
  return all;
}

std::vector<std::string> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& r : records()) {
    if (r.find(needle) != std::string::npos) out.push_back(r);
  }
  return out;
}

bool LogCapture::contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }

std::size_t LogCapture::count(std::string_view needle) const {
  std::string all = text();
  std::size_t n = 0;
  for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
  return n;
}

bool LogCapture::eventually_contains(std::string_view needle, std::chrono::milliseconds timeout) const {
  return eventually([&] { return contains(needle); }, timeout);
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace pelko::testing
