#pragma once
// A temporary cache directory for the record tests: VIVEZIVIVAZI_CACHE_DIR
// points into a fresh folder while the fixture lives.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.hpp"

namespace pelko::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct CacheFixture {
  TempDir tmp;
  std::filesystem::path cache = tmp.path() / "cache";
  ScopedEnv env{"VIVEZIVIVAZI_CACHE_DIR", cache.string()};
  std::filesystem::path workers = cache / "proxy_workers";
};

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace pelko::testing
