/*
 * Works out the cache directory and the two folders below it, reading the environment on every
 * call and falling back to values computed once per process. A small mutex-guarded cell holds each
 * once-per-process value: the portable root beside the executable and the user cache folder. Only
 * those fallbacks are kept. An environment override takes effect whenever it is set.
 */
#include "proxy_storage/cache_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "common/panic.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"

namespace pelko::proxy_storage {
namespace {

// A cell computed by the first caller that needs it; concurrent first callers
// wait for that one. A failed computation leaves the cell empty, so the next
// caller tries again.
template <typename T>
class OnceCell {
 public:
  template <typename F>
  const T& get_or_init(F&& init) {
    // init runs while the lock is held, so a second first caller blocks until it returns rather
    // than computing the value twice.
    std::lock_guard lock(mutex_);
    if (!value_) value_.emplace(init());
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

bool is_regular_file_following_links(const std::filesystem::path& p) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts and a dangling link fails the call.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const std::optional<std::filesystem::path>& portable_root() {
  static OnceCell<std::optional<std::filesystem::path>> cell;
  // When the executable path cannot be found this stores nullopt as the value, so the portable
  // check is not tried again in this process.
  return cell.get_or_init([]() -> std::optional<std::filesystem::path> {
    auto exe = platform::executable_path();
    if (!exe) return std::nullopt;
    return detect_portable_root(*exe);
  });
}

const std::filesystem::path& local_data_dir() {
  static OnceCell<std::filesystem::path> cell;
  return cell.get_or_init([]() -> std::filesystem::path {
    auto dir = platform::user_cache_dir();
    if (!dir) panic("Failed to get base directories");
    return *dir;
  });
}

}  // namespace

std::optional<std::filesystem::path> detect_portable_root(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) return std::nullopt;
  std::filesystem::path dir = executable.parent_path();
  if (dir.empty()) return std::nullopt;
  for (const char* marker : {".portable", "Vesk.portable"}) {
    if (is_regular_file_following_links(dir / marker)) return dir;
  }
  return std::nullopt;
}

std::filesystem::path cache_dir() {
  if (const char* v = std::getenv("VIVEZIVIVAZI_CACHE_DIR"); v != nullptr && text::is_valid_utf8(v)) {
    return std::filesystem::path(v);
  }
  // Unlike the cache variable, an empty value here is skipped; for example, "/data" gives
  // "/data/cache".
  if (const char* v = std::getenv("VIVEZIVIVAZI_DATA_ROOT"); v != nullptr && *v != '\0') {
    return std::filesystem::path(v) / "cache";
  }
  if (const auto& root = portable_root()) return *root / "cache";
  return local_data_dir() / "Vesk";
}

std::filesystem::path proxy_workers_dir() { return cache_dir() / "proxy_workers"; }

std::filesystem::path traffic_stats_dir() { return cache_dir() / "traffic_stats"; }

}  // namespace pelko::proxy_storage
