#pragma once
// The cache directory shared with the host application, and the folders
// below it. Nothing here creates anything on disk.

#include <filesystem>
#include <optional>

namespace pelko::proxy_storage {

// The cache directory, first match wins:
//  1. $VIVEZIVIVAZI_CACHE_DIR exactly as set (an empty value is the empty
//     path, a relative one stays relative); a value that is not UTF-8 counts
//     as unset.
//  2. $VIVEZIVIVAZI_DATA_ROOT/cache when set and not empty.
//  3. <portable root>/cache when ".portable" or "Vesk.portable" is a regular
//     file beside the executable (looked at once per process).
//  4. <user cache folder>/Vesk ($XDG_CACHE_HOME, else ~/.cache; resolved once
//     per process). When that folder cannot be found this panics with
//     "Failed to get base directories".
// The environment is read on every call, so a change takes effect at once.
std::filesystem::path cache_dir();
// <cache>/proxy_workers
std::filesystem::path proxy_workers_dir();
// <cache>/traffic_stats
std::filesystem::path traffic_stats_dir();

// The directory of `executable` when a portable marker (".portable", else
// "Vesk.portable") beside it is a regular file (links followed; a directory
// or a dangling link does not count).
std::optional<std::filesystem::path> detect_portable_root(const std::filesystem::path& executable);

}  // namespace pelko::proxy_storage
