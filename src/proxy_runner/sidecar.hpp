#pragma once
// Finding the worker executable (and other helper executables) and checking
// that it is this program's own version. Everything here blocks.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/sidecar.hpp"

namespace pelko::proxy_runner {

inline constexpr std::string_view kProgramVersion = "v0.30.0";
inline constexpr std::string_view kWorkerName = "pelko-proxy";

// The executable to run for `name`: the running executable itself when its
// name says it is that executable, else the first candidate found beside it or
// in its "binaries" folder. For the worker name, among several candidates
// the first that answers "--version" with this program's version wins.
Result<std::filesystem::path> locate_sidecar_executable(std::string_view name);
// The same, searching from an explicit running executable (tests).
Result<std::filesystem::path> locate_sidecar_executable_from(std::string_view name,
                                                             const std::filesystem::path& running_exe);

// The version in a worker's "--version" output ("pelko-proxy v0.30.0"), or none.
std::optional<std::string> parse_sidecar_version_line(std::string_view output);

// How long a worker executable may take to answer "--version" before it is
// killed, with everything it started: PELKO_PROXY_VERSION_CHECK_MS
// (platform/sidecar.hpp). A candidate that has not answered by then is
// passed over when the lookup chooses among several; proxy start's check of
// the chosen one takes it for no answer and goes on with a warning.
using platform::kVersionCheckSetting;
std::chrono::milliseconds version_check_limit();
std::chrono::milliseconds parse_version_check_limit(const char* value);
// The same setting, and whether its text was ignored (read once, so that it
// warns once).
text::MillisecondSetting version_check_setting();

// The coded errors of the worker lookup (see coded_error_json).
Error sidecar_missing_json();
Error sidecar_version_mismatch_json();

// True for the file stems a worker executable of this program runs under.
bool is_worker_executable_stem(std::string_view stem);
// True for every file name the worker lookup may choose: its candidate names
// (the platform-triple name among them) and the names whose stem is one of
// the worker stems.
bool is_worker_executable_name(std::string_view file_name);

}  // namespace pelko::proxy_runner
