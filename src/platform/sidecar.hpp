#pragma once
// Executables shipped with this program (its own worker executable, Xray-core):
// found beside the running executable or in its "binaries" folder. Blocks
// while folders are queried.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/target_triple.hpp"

namespace pelko::platform {

// The folder of the running executable, then its "binaries" subfolder.
std::vector<std::filesystem::path> sidecar_search_dirs(const std::filesystem::path& base);
// Appends `path` unless an equal path (component by component) is listed.
void push_unique_path(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

// How an executable is recognised.
struct SidecarNames {
  // A running executable whose file stem is one of these is the executable itself.
  std::vector<std::string> own_stems;
  // The file names looked for in each search folder, in this order.
  std::vector<std::string> candidates;
};
// For a plain name: the running executable named so, else "<name>", then "<name>-<triple>".
SidecarNames plain_sidecar_names(std::string_view name);

// The executables that may serve as `name`: the running executable alone
// when its stem is one of the own stems, else every candidate that exists as
// an executable regular file (links followed), folder by folder. Fails with
// "Failed to get parent directory of current executable" or
// "Failed to locate '<name>' executable. Searched in: <folder>, <folder>".
Result<std::vector<std::filesystem::path>> find_sidecar_executables(std::string_view name, const SidecarNames& names,
                                                                    const std::filesystem::path& running_exe);

// How long an executable of this program's (the worker executable other
// than the running file, Xray-core) may take to answer its version check
// before it is killed: PELKO_PROXY_VERSION_CHECK_MS (decimal milliseconds,
// 1 to 3,600,000), 5 s when unset or not such a number (a warning for
// `log_target` names a value that was ignored). A machine under heavy load
// can need more; a check that has not answered by then is no answer.
inline constexpr const char* kVersionCheckSetting = "PELKO_PROXY_VERSION_CHECK_MS";
text::MillisecondSetting read_version_check_setting(const char* value, std::string_view log_target);

// The first executable found for a plain name, without running it.
Result<std::filesystem::path> locate_plain_sidecar_from(std::string_view name,
                                                        const std::filesystem::path& running_exe);

}  // namespace pelko::platform
