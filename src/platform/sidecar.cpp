/*
 * Finds executables shipped beside the running program. The running file itself is used when its
 * stem names the wanted program. Otherwise each candidate file name is tried in the executable's
 * folder, then in its "binaries" subfolder. push_unique_path keeps both the folder list and the
 * results free of lexically equal paths. A miss yields an error that lists every folder searched.
 */
#include "platform/sidecar.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/text.hpp"
#include "platform/paths.hpp"

namespace pelko::platform {
namespace {

// An existing regular file (links followed) that may be executed.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while a folder or a dangling link
  // fails here.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

constexpr std::chrono::milliseconds kDefaultVersionCheck{5000};
constexpr std::chrono::milliseconds kMostVersionCheck{3'600'000};

}  // namespace

text::MillisecondSetting read_version_check_setting(const char* value, std::string_view log_target) {
  return text::millisecond_setting(kVersionCheckSetting, value, kDefaultVersionCheck, kMostVersionCheck, log_target);
}

void push_unique_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& path) {
  // The comparison is lexical only: "a/./b" matches "a/b", but a link and its target never match,
  // since the disk is not read.
  auto normal = path.lexically_normal();
  for (const auto& p : list) {
    if (p.lexically_normal() == normal) return;
  }
  // The path is stored as given, not in its normalised form.
  list.push_back(path);
}

std::vector<std::filesystem::path> sidecar_search_dirs(const std::filesystem::path& base) {
  std::vector<std::filesystem::path> dirs;
  push_unique_path(dirs, base);
  push_unique_path(dirs, base / "binaries");
  return dirs;
}

SidecarNames plain_sidecar_names(std::string_view name) {
  return {{std::string(name)}, {std::string(name), std::string(name) + "-" + std::string(kTargetTriple)}};
}

Result<std::vector<std::filesystem::path>> find_sidecar_executables(std::string_view name, const SidecarNames& names,
                                                                    const std::filesystem::path& running_exe) {
  if (!running_exe.has_parent_path()) return Error::other("Failed to get parent directory of current executable");
  const auto parent = running_exe.parent_path();
  const std::string stem = file_stem(running_exe);
  // This is decided before any folder is read: running "/opt/x/xray" with own stem "xray" returns
  // that path alone.
  const bool own = std::find(names.own_stems.begin(), names.own_stems.end(), stem) != names.own_stems.end();
  // A stem that is not valid UTF-8 is never taken as the program itself, so the folder search runs
  // instead.
  if (own && text::is_valid_utf8(stem)) {
    return std::vector<std::filesystem::path>{running_exe};
  }
  std::vector<std::filesystem::path> found;
  for (const auto& dir : sidecar_search_dirs(parent)) {
    for (const auto& candidate : names.candidates) {
      auto p = dir / candidate;
      if (is_executable_file(p)) push_unique_path(found, p);
    }
  }
  if (!found.empty()) return found;
  std::string list;
  for (const auto& d : sidecar_search_dirs(parent)) {
    if (!list.empty()) list += ", ";
    list += text::utf8_lossy(d.string());
  }
  return Error::other("Failed to locate '" + std::string(name) + "' executable. Searched in: " + list);
}

Result<std::filesystem::path> locate_plain_sidecar_from(std::string_view name,
                                                        const std::filesystem::path& running_exe) {
  auto found = find_sidecar_executables(name, plain_sidecar_names(name), running_exe);
  // A success holds at least one path, so front() always has one to take.
  if (!found) return found.error();
  return found->front();
}

}  // namespace pelko::platform
