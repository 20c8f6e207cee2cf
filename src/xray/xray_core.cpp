#include "xray/xray_core.hpp"

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/sidecar.hpp"
#include "platform/spawn.hpp"

namespace pelko::xray {
namespace {

// Set once an executable has passed the version check; never cleared.
std::atomic<bool> g_xray_verified{false};

// A version run that does not end is killed after this long.
constexpr auto kVersionLimit = std::chrono::seconds(5);

bool passes_version_check(const std::filesystem::path& exe) {
  auto run = platform::run_capture(exe, {"version"}, kVersionLimit);
  if (!run || run->timed_out || run->exit_code != 0) return false;
  return is_xray_version_output(run->out);
}

}  // namespace

Error xray_coded_error(std::string_view code) { return coded_error_json(code); }

Error xray_start_failed_json(const Error& cause) {
  nlohmann::json j;
  j["code"] = std::string(kXrayStartFailed);
  j["params"]["detail"] = cause.text();
  return Error::other(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Error vless_error_into_cli_error(const VlessConfigError& error) { return Error::other(vless_config_error_json(error)); }

bool is_xray_version_output(std::string_view output) {
  const std::string decoded = text::utf8_lossy(output);
  return text::trim_start_unicode(decoded).starts_with("Xray ");
}

Result<std::filesystem::path> locate_xray_executable_from(const std::filesystem::path& running_exe) {
  auto found = platform::locate_plain_sidecar_from("xray", running_exe);
  if (!found) return xray_coded_error(kXrayUnavailable);
  if (g_xray_verified.load()) return found;
  if (!passes_version_check(*found)) return xray_coded_error(kXrayUnavailable);
  g_xray_verified.store(true);
  return found;
}

Result<std::filesystem::path> locate_xray_executable() {
  auto exe = platform::executable_path();
  if (!exe) return xray_coded_error(kXrayUnavailable);
  return locate_xray_executable_from(*exe);
}

void reset_xray_verified_for_tests() { g_xray_verified.store(false); }

}  // namespace pelko::xray
