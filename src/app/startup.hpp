#pragma once
// Start-up steps shared by every command.

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace pelko::app {

// Removes the six proxy variables and sets NO_PROXY/no_proxy to "*".
// Repeated calls leave the same environment.
void clear_proxy_environment();

// Raises the priority of the running process and logs the outcome.
void set_process_priority();

// Builds the process's runtime (common/runtime.hpp) for a command that
// serves; nullopt once it runs, else why not: not even one event-loop thread
// could be started ("cannot start the loop-0 thread: <reason>").
std::optional<Error> build_runtime();

// Whether the open-file limit leaves a proxy worker the descriptors it
// needs: three for the poller of each event loop and of the main loop (the
// poll set, its wake-up event and its timer), and 40 for the standard
// streams, the start's report pipe, the signal pipe, the listener, record,
// statistics and /proc files, name lookups and the first connections (two
// descriptors each). nullopt when it does; otherwise why not ("the open-file
// limit (12) is below the 67 file descriptors a proxy worker needs: Too many
// open files (os error 24)"). Checked before anything is opened, so that a
// start under a low limit fails plainly instead of at whichever step the
// descriptors run out.
std::optional<Error> missing_worker_descriptors();

// The same for an Xray worker ("... the 24 file descriptors an Xray worker
// needs: ..."), whatever the number of processors: Xray-core carries the
// connections, and the worker's event loops never get a poller, since all
// its work runs on the main loop. At most 14 are open at once on loopback
// (measured): the standard streams, the main loop's poller (three), the
// signal pipe, the lock of its id, a record step (the records lock, the
// record, its temporary file), the version check's two pipes or the start
// pipe of Xray-core, then a readiness probe or a /proc file. The rest is
// room for a name lookup (a UDP or TLS connection and the trust store, or
// the system resolver's files) and the adapter list.
inline constexpr std::size_t kXrayWorkerDescriptors = 24;
std::optional<Error> missing_xray_worker_descriptors();

// The pipe `proxy start` hands a worker for the reason of a failed start:
// descriptor 3 when PELKO_PROXY_START_REPORT_FD says so and it is a pipe
// (then made close-on-exec); else -1.
int start_report_fd();
// Writes the reason into that pipe; nothing when fd is -1 or the reader has
// gone.
void report_start_failure(int fd, std::string_view text);

// Flushes standard output and ends the process with `code` at once.
[[noreturn]] void exit_process(int code);

}  // namespace pelko::app
