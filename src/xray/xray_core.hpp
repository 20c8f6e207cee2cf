#pragma once
// The Xray-core executable (found beside this program or in its "binaries"
// folder, checked once per process) and the coded errors of the Xray worker.
// Everything here blocks the calling thread.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "xray/config_error.hpp"

namespace pelko::xray {

inline constexpr std::string_view kXrayUnavailable = "XRAY_UNAVAILABLE";
inline constexpr std::string_view kXrayStartFailed = "XRAY_START_FAILED";

// {"code":"<code>"}
Error xray_coded_error(std::string_view code);
// {"code":"<code>","params":{"detail":"<detail>"}}
Error xray_error_json(std::string_view code, std::string_view detail);
// {"code":"XRAY_START_FAILED","params":{"detail":"<the cause's text>"}}
Error xray_start_failed_json(const Error& cause);
// The share-link error as the command reports it: its VLESS_CONFIG_INVALID text.
Error vless_error_into_cli_error(const VlessConfigError& error);

// True when the output of "xray version" (decoded as UTF-8, invalid bytes
// replaced) begins with "Xray " after any leading white space.
bool is_xray_version_output(std::string_view output);

// The Xray-core executable ("xray", else "xray-<target triple>", beside the
// running executable, then in its "binaries" folder). Until one has passed
// the check in this process, the found executable is run with "version" for
// up to PELKO_PROXY_VERSION_CHECK_MS (platform/sidecar.hpp), in a process
// group of its own that ends with the check. Only an answer refuses it: an
// exit code other than 0, or output without a version line as above, from a
// run that ended by itself. A run that gives no answer (out of time on a
// busy machine, ended by a signal, not started) proves nothing: a warning
// says why and the executable is used, and the worker's readiness deadline
// bounds the start. Every failure is XRAY_UNAVAILABLE with a detail: where
// Xray-core was looked for, or what the executable answered.
Result<std::filesystem::path> locate_xray_executable();
// The same, searching from the given running executable.
Result<std::filesystem::path> locate_xray_executable_from(const std::filesystem::path& running_exe);

// Forgets a passed check (tests).
void reset_xray_verified_for_tests();

}  // namespace pelko::xray
