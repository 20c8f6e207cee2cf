#pragma once
// Where things live on this machine: the running executable, the user's
// cache and temporary folders.

#include <filesystem>
#include <optional>
#include <string>

namespace pelko::platform {

// The path of the running executable (/proc/self/exe); nullopt when unreadable.
std::optional<std::filesystem::path> executable_path();

// The last component without its last extension; "..", names without a dot
// and names whose only dot is the first character are their own stem.
std::string file_stem(const std::filesystem::path& path);

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// $XDG_CACHE_HOME when absolute, else $HOME/.cache; nullopt when neither is known.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace pelko::platform
