/*
 * Finds the Xray-core sidecar and, once per process, runs it with "version" to confirm it answers
 * as Xray-core; it also builds the JSON-coded errors the worker reports. locate_xray_executable
 * resolves this program's path and passes it to locate_xray_executable_from, which searches for
 * the sidecar and runs refuses_version_check until g_xray_verified is set. Only a wrong answer
 * refuses the executable. A run with no answer warns and passes without setting the flag, so the
 * next lookup checks again.
 */
#include "xray/xray_core.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/sidecar.hpp"
#include "platform/spawn.hpp"

namespace pelko::xray {
namespace {

// Set once an executable has answered the version check; never cleared.
std::atomic<bool> g_xray_verified{false};

// The most of Xray-core's answer that a refusal quotes.
constexpr std::size_t kQuotedAnswer = 200;

// Read once per process, so that an ignored value warns once.
text::MillisecondSetting version_check_setting() {
  // The static is read from the environment on the first call only, so any warning about an
  // ignored value is logged once and later calls return the cached setting.
  static const text::MillisecondSetting setting =
      platform::read_version_check_setting(std::getenv(platform::kVersionCheckSetting), log::target::app);
  return setting;
}

// The first line of what Xray-core printed, as a refusal quotes it.
std::string quoted_answer(std::string_view output) {
  std::string line(text::trim(output.substr(0, output.find('\n'))));
  // The line is cut before decoding, so a 250-byte first line is quoted as its first 200 bytes
  // followed by "...".
  if (line.size() > kQuotedAnswer) line = line.substr(0, kQuotedAnswer) + "...";
  return text::debug_quoted(text::utf8_lossy(line));
}

// Nothing when `exe` answered "version" as Xray-core does or gave no answer
// (the warning then says why); the refusal when it answered otherwise.
std::optional<Error> refuses_version_check(const std::filesystem::path& exe) {
  const auto limit = version_check_setting();
  auto run = platform::run_check(exe, {"version"}, limit.value);
  const std::string shown = text::utf8_lossy(exe.string());
  // Only past this check are the run's exit code and output read; a run that was not started,
  // timed out or was signalled returns its reason here.
  if (auto why = platform::check_gave_no_answer(run, platform::kVersionCheckSetting, limit)) {
    LOG_WARN(log::target::app, "Xray-core version check gave no answer: {} version {}; the start goes on without it",
             shown, *why);
    return std::nullopt;
  }
  // Both conditions must hold: exit code 0 without a version line still refuses, and so does a
  // version line with a non-zero exit.
  if (run->exit_code == 0 && is_xray_version_output(run->out)) {
    g_xray_verified.store(true);
    return std::nullopt;
  }
  const std::string answered =
      run->out.empty() ? std::string("nothing on standard output") : quoted_answer(run->out);
  return xray_error_json(kXrayUnavailable,
                         fmt::format("\"{} version\" answered {} with exit code {}; Xray-core prints a line "
                                     "beginning with \"Xray \" and exits with 0",
                                     shown, answered, run->exit_code));
}

}  // namespace

Error xray_coded_error(std::string_view code) { return coded_error_json(code); }

Error xray_error_json(std::string_view code, std::string_view detail) {
  nlohmann::json j;
  j["code"] = std::string(code);
  j["params"]["detail"] = std::string(detail);
  // With error_handler_t::replace, a detail holding invalid UTF-8 is dumped with replacement
  // characters instead of making dump throw.
  return Error::other(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Error xray_start_failed_json(const Error& cause) { return xray_error_json(kXrayStartFailed, cause.text()); }

Error vless_error_into_cli_error(const VlessConfigError& error) { return Error::other(vless_config_error_json(error)); }

bool is_xray_version_output(std::string_view output) {
  const std::string decoded = text::utf8_lossy(output);
  return text::trim_start_unicode(decoded).starts_with("Xray ");
}

Result<std::filesystem::path> locate_xray_executable_from(const std::filesystem::path& running_exe) {
  auto found = platform::locate_plain_sidecar_from("xray", running_exe);
  if (!found) return xray_error_json(kXrayUnavailable, found.error().text());
  // The search runs on every call, but a check passed earlier in the process skips the version
  // run.
  if (g_xray_verified.load()) return found;
  if (auto refused = refuses_version_check(*found)) return *refused;
  return found;
}

Result<std::filesystem::path> locate_xray_executable() {
  auto exe = platform::executable_path();
  if (!exe) {
    // This falls back to ENOENT when executable_path left errno at 0.
    return xray_error_json(kXrayUnavailable, "cannot look for Xray-core: the path of this program is unknown: " +
                                                 Error::os(errno ? errno : ENOENT).text());
  }
  return locate_xray_executable_from(*exe);
}

void reset_xray_verified_for_tests() { g_xray_verified.store(false); }

}  // namespace pelko::xray
