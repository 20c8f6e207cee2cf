#include "proxy_runner/sidecar.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/spawn.hpp"

namespace pelko::proxy_runner {
namespace {

constexpr auto kDefaultVersionCheck = std::chrono::milliseconds(5000);
constexpr std::uint64_t kMaxVersionCheckMs = 3'600'000;

bool is_single_file_name(std::string_view name, std::string_view stem) {
  if (stem == name) return true;
  return name == kWorkerName && is_worker_executable_stem(stem);
}

std::vector<std::string> candidate_names(std::string_view name) {
  if (name == kWorkerName) {
    return {"vesk-proxy", "ruxa-proxy", "pelko-proxy", "pelko-proxy-" + std::string(kTargetTriple),
            "pelko-proxy-core"};
  }
  return {std::string(name), std::string(name) + "-" + std::string(kTargetTriple)};
}

// An existing regular file (links followed) that may be executed.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

bool probe_matches(const std::filesystem::path& exe) {
  auto run = platform::run_capture(exe, {"--version"}, version_check_limit());
  if (!run || run->timed_out || run->exit_code != 0) return false;
  auto version = parse_sidecar_version_line(run->out);
  return version && *version == kProgramVersion;
}

}  // namespace

std::chrono::milliseconds parse_version_check_limit(const char* value) {
  if (value == nullptr) return kDefaultVersionCheck;
  std::string_view s(value);
  if (s.empty() || s.size() > 7) return kDefaultVersionCheck;
  std::uint64_t ms = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultVersionCheck;
    ms = ms * 10 + static_cast<unsigned>(c - '0');
  }
  if (ms == 0 || ms > kMaxVersionCheckMs) return kDefaultVersionCheck;
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds version_check_limit() {
  static const std::chrono::milliseconds limit = parse_version_check_limit(std::getenv("PELKO_PROXY_VERSION_CHECK_MS"));
  return limit;
}

void push_unique_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  for (const auto& p : list) {
    if (p.lexically_normal() == normal) return;
  }
  list.push_back(path);
}

std::vector<std::filesystem::path> sidecar_search_dirs(const std::filesystem::path& base) {
  std::vector<std::filesystem::path> dirs;
  push_unique_path(dirs, base);
  push_unique_path(dirs, base / "binaries");
  return dirs;
}

std::optional<std::string> parse_sidecar_version_line(std::string_view output) {
  if (!text::is_valid_utf8(output)) return std::nullopt;
  std::string_view s = text::trim_unicode(output);
  for (std::string_view prefix : {"pelko-proxy ", "vesk-proxy ", "ruxa-proxy "}) {
    if (s.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = text::trim_unicode(s.substr(prefix.size()));
    if (!rest.empty() && !text::contains_unicode_white_space(rest)) return std::string(rest);
  }
  return std::nullopt;
}

bool is_worker_executable_stem(std::string_view stem) {
  return stem == kWorkerName || stem == "pelko-proxy-core" || stem == "vesk-proxy" || stem == "ruxa-proxy";
}

bool is_worker_executable_name(std::string_view file_name) {
  for (const auto& candidate : candidate_names(kWorkerName)) {
    if (file_name == candidate) return true;
  }
  return is_worker_executable_stem(platform::file_stem(std::filesystem::path(std::string(file_name))));
}

Error coded_error_json(std::string_view code) {
  nlohmann::json j;
  j["code"] = std::string(code);
  return Error::other(j.dump());
}

Error sidecar_missing_json() { return coded_error_json("PROXY_SIDECAR_MISSING"); }
Error sidecar_version_mismatch_json() { return coded_error_json("PROXY_SIDECAR_VERSION_MISMATCH"); }

Result<std::filesystem::path> locate_sidecar_executable_from(std::string_view name,
                                                             const std::filesystem::path& running_exe) {
  if (!running_exe.has_parent_path()) return Error::other("Failed to get parent directory of current executable");
  auto parent = running_exe.parent_path();
  std::vector<std::filesystem::path> found;
  std::string stem = platform::file_stem(running_exe);
  if (text::is_valid_utf8(stem) && is_single_file_name(name, stem)) {
    found.push_back(running_exe);
  } else {
    for (const auto& dir : sidecar_search_dirs(parent)) {
      for (const auto& candidate : candidate_names(name)) {
        auto p = dir / candidate;
        if (is_executable_file(p)) push_unique_path(found, p);
      }
    }
  }
  if (found.empty()) {
    std::string list;
    for (const auto& d : sidecar_search_dirs(parent)) {
      if (!list.empty()) list += ", ";
      list += text::utf8_lossy(d.string());
    }
    return Error::other("Failed to locate '" + std::string(name) + "' executable. Searched in: " + list);
  }
  // Probes choose among several candidates; a single one is returned
  // whatever it answers, so it is not run here.
  if (name == kWorkerName && found.size() > 1) {
    for (const auto& exe : found) {
      if (probe_matches(exe)) return exe;
    }
  }
  return found.front();
}

Result<std::filesystem::path> locate_sidecar_executable(std::string_view name) {
  auto exe = platform::executable_path();
  if (!exe) return Error::os(errno ? errno : ENOENT);
  return locate_sidecar_executable_from(name, *exe);
}

}  // namespace pelko::proxy_runner
