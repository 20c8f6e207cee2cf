#pragma once
// The libraries the program binds on first use (common/lazy_library.hpp),
// checked before a worker starts: a worker that finds one missing in the
// middle of a session would end with every connection it serves.

#include <filesystem>
#include <optional>
#include <string>

namespace pelko::app {

// The argument that runs the check in a process of its own.
inline constexpr const char* kCheckLibrariesArg = "--check-libraries";

// The check itself, in the process that runs it: names each library on
// standard output before it opens it, writes what went wrong on standard
// error. Returns the exit code: 0 when every library and function is there.
int run_library_check();

// Runs the check in a child process of `worker`, the executable that will
// run as the worker (opening a damaged library file can end the process with
// SIGBUS); what went wrong, naming the library, or nullopt. Nothing to check
// (the worker is this very file, which opens no library on first use):
// nullopt at once.
std::optional<std::string> libraries_problem(const std::filesystem::path& worker);

}  // namespace pelko::app
