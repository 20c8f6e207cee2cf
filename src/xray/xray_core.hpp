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
// {"code":"XRAY_START_FAILED","params":{"detail":"<the cause's text>"}}
Error xray_start_failed_json(const Error& cause);
// The share-link error as the command reports it: its VLESS_CONFIG_INVALID text.
Error vless_error_into_cli_error(const VlessConfigError& error);

// True when the output of "xray version" (decoded as UTF-8, invalid bytes
// replaced) begins with "Xray " after any leading white space.
bool is_xray_version_output(std::string_view output);

// The Xray-core executable ("xray", else "xray-<target triple>", beside the
// running executable, then in its "binaries" folder). Until one has passed
// the check in this process, the found executable is run with "version"
// (5 s at most) and must exit with 0 and print a version line as above.
// Every failure is XRAY_UNAVAILABLE.
Result<std::filesystem::path> locate_xray_executable();
// The same, searching from the given running executable.
Result<std::filesystem::path> locate_xray_executable_from(const std::filesystem::path& running_exe);

// Forgets a passed check (tests).
void reset_xray_verified_for_tests();

}  // namespace pelko::xray
