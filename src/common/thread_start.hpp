#pragma once
// The one way the program starts a thread of its own (the on-demand pools
// keep theirs, and name their threads the same way):
//   - every thread carries a name of at most 15 bytes (the kernel's limit),
//     set from inside the thread before its body runs, so that
//     /proc/PID/task/*/comm tells the threads apart;
//   - an exception that leaves the body is logged with the thread's name and
//     ends that thread only; a body that must end the process does so itself;
//   - a thread that cannot be created comes back as an error value for the
//     caller to act on, never as an exception.
// Long-running loops run each round through run_round, so that one failed
// round is logged and the next one comes as planned.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"

namespace pelko {

// Starts `body` on a new thread named `name` (cut to 15 bytes). The caller
// joins or detaches the thread it gets back.
Result<std::thread> start_named_thread(std::string name, std::function<void()> body);

// Names the calling thread (cut to 15 bytes).
void name_this_thread(std::string_view name);

// Runs one round of a long-running loop; false when it failed, after logging
// the failure with the calling thread's name.
bool run_round(const std::function<void()>& round);

}  // namespace pelko
