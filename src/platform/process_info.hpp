#pragma once
// What /proc tells about other processes: liveness, start time, command line
// and executable. Process ids outside 1..INT32_MAX are never looked up (as a
// pid_t they would name process groups or every process).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace pelko::platform {

// True for 1..INT32_MAX.
bool is_valid_pid(std::uint64_t pid) noexcept;

// The start time of a live process, in whole seconds since the Unix epoch
// (btime of /proc/stat plus field 22 of /proc/<pid>/stat in clock ticks,
// truncated). None when the pid is out of range, no process has it, it is a
// thread that is not a process's main thread, or it has ended (zombie).
// A process that exists but cannot be inspected counts as alive with start
// time 0. Nothing is cached.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// process_start_time, told apart from a look that this process could not
// make: the OS error (is_local_resource_error: out of descriptors or memory)
// of a /proc file it could not read for its own want, when it met one; such
// a look says nothing of the process, alive or gone.
Result<std::optional<std::uint64_t>> look_up_process_start_time(std::uint32_t pid);

// process_start_time up to 25 times, 10 ms apart, for a process just created.
std::optional<std::uint64_t> process_start_time_with_retries(std::uint32_t pid);

// The arguments of a live process (/proc/<pid>/cmdline split at NULs);
// nullopt when unreadable, the pid is out of range, or it is a zombie.
std::optional<std::vector<std::string>> process_cmdline(std::uint32_t pid);

// The path of a process's executable (/proc/<pid>/exe); a replaced or removed
// file reads "<path> (deleted)". Nullopt when unreadable.
std::optional<std::filesystem::path> process_executable(std::uint32_t pid);

// Device and inode of a file: identifies an executable even when it was reached by another path.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// The identity of the file a process runs (stat of /proc/<pid>/exe).
std::optional<FileIdentity> process_executable_identity(std::uint32_t pid);

// True when `pid` is a live process (not a zombie) running the same
// executable file as this process.
bool runs_own_executable(std::uint32_t pid);
// True when `path` leads to the file this process runs.
bool is_own_executable_file(const std::filesystem::path& path);

// The ids of the processes /proc lists now (empty when it cannot be read).
std::vector<std::uint32_t> process_ids();

}  // namespace pelko::platform
