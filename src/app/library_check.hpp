#pragma once
// The libraries the program binds on first use (common/lazy_library.hpp),
// checked before a worker starts: a worker that finds one missing in the
// middle of a session would end with every connection it serves.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace pelko::app {

// The argument that runs the check in a process of its own.
inline constexpr const char* kCheckLibrariesArg = "--check-libraries";

// The check itself, in the process that runs it: names each library on
// standard output before it opens it, and what went wrong after it. Returns
// the exit code: 0 when every library and function is there.
int run_library_check();

// How long `proxy start` waits for the check: PELKO_PROXY_LIBRARY_CHECK_MS
// (decimal milliseconds, 1 to 3,600,000), 5 s when unset or not such a
// number (a warning names a value that was ignored), about as long as the
// start then gives the worker to serve. Read once per process.
text::MillisecondSetting library_check_limit();

// Runs the check in a child process of `worker`, the executable that will
// run as the worker (opening a damaged library file can end the process with
// SIGBUS), for up to `limit` (a warning about a check that ran out of time
// says where the limit came from), in a process group of its own that ends
// with the check (platform::run_check). What went wrong, naming the library,
// only on evidence: the check named a missing file or function, or a fault signal
// (SIGBUS, SIGSEGV, SIGILL, SIGFPE) ended it while it opened a library it
// had named. A check that gives no such answer (it ran out of time, was
// killed from outside, could not be run, ended otherwise) proves nothing
// about the files: a warning in the log says why, and the result is nullopt,
// as it is when every library is usable. Nothing to check (the worker is
// this very file, which opens no library on first use): nullopt at once.
std::optional<std::string> libraries_problem(const std::filesystem::path& worker, text::MillisecondSetting limit);

}  // namespace pelko::app
