/*
 * Finds the running executable through the /proc/self/exe link, and the temporary and cache
 * folders from the environment, with the real user's password entry as the cache folder's last
 * resort.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace pelko::platform {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::string file_stem(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  // Without this, the last dot (at index 1) would cut ".." down to ".".
  if (name == "..") return name;
  auto dot = name.rfind('.');
  // For example, "a.tar.gz" gives "a.tar", while ".bashrc" (its only dot at index 0) stays whole.
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::filesystem::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

std::optional<std::filesystem::path> user_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Only an absolute value counts; a relative or empty one falls through to HOME.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache";
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir) / ".cache";
  }
  return std::nullopt;
}

}  // namespace pelko::platform
