#include "proxy_runner/sidecar.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/sidecar.hpp"
#include "platform/spawn.hpp"

namespace pelko::proxy_runner {
namespace {

// The stems a worker executable of this program runs under.
constexpr std::array<std::string_view, 4> kWorkerStems = {kWorkerName, "pelko-proxy-core", "vesk-proxy", "ruxa-proxy"};

// The worker executable's names: itself under any worker stem, else these
// file names, in order.
platform::SidecarNames worker_names() {
  return {{kWorkerStems.begin(), kWorkerStems.end()},
          {"vesk-proxy", "ruxa-proxy", "pelko-proxy", "pelko-proxy-" + std::string(platform::kTargetTriple),
           "pelko-proxy-core"}};
}

bool probe_matches(const std::filesystem::path& exe) {
  auto run = platform::run_check(exe, {"--version"}, version_check_limit());
  // A run that did not end by itself has no exit code (-1).
  if (!run || run->exit_code != 0) return false;
  auto version = parse_sidecar_version_line(run->out);
  return version && *version == kProgramVersion;
}

text::MillisecondSetting read_version_check_setting(const char* value) {
  return platform::read_version_check_setting(value, log::target::proxy_runner);
}

}  // namespace

std::chrono::milliseconds parse_version_check_limit(const char* value) {
  return read_version_check_setting(value).value;
}

text::MillisecondSetting version_check_setting() {
  static const text::MillisecondSetting setting = read_version_check_setting(std::getenv(kVersionCheckSetting));
  return setting;
}

std::chrono::milliseconds version_check_limit() { return version_check_setting().value; }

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
  return std::find(kWorkerStems.begin(), kWorkerStems.end(), stem) != kWorkerStems.end();
}

bool is_worker_executable_name(std::string_view file_name) {
  for (const auto& candidate : worker_names().candidates) {
    if (file_name == candidate) return true;
  }
  return is_worker_executable_stem(platform::file_stem(std::filesystem::path(std::string(file_name))));
}

Error sidecar_missing_json() { return coded_error_json("PROXY_SIDECAR_MISSING"); }
Error sidecar_version_mismatch_json() { return coded_error_json("PROXY_SIDECAR_VERSION_MISMATCH"); }

Result<std::filesystem::path> locate_sidecar_executable_from(std::string_view name,
                                                             const std::filesystem::path& running_exe) {
  if (name != kWorkerName) return platform::locate_plain_sidecar_from(name, running_exe);
  auto found = platform::find_sidecar_executables(name, worker_names(), running_exe);
  if (!found) return found.error();
  // Probes choose among several candidates; a single one is returned
  // whatever it answers, so it is not run here.
  if (found->size() > 1) {
    for (const auto& exe : *found) {
      if (probe_matches(exe)) return exe;
    }
  }
  return found->front();
}

Result<std::filesystem::path> locate_sidecar_executable(std::string_view name) {
  auto exe = platform::executable_path();
  if (!exe) return Error::os(errno ? errno : ENOENT);
  return locate_sidecar_executable_from(name, *exe);
}

}  // namespace pelko::proxy_runner
