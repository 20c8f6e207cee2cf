#pragma once
// Starting other programs: detached workers and short-lived probes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"

namespace pelko::platform {

// Environment edits for a child: a value sets the variable, nullopt removes it.
using EnvEdits = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The edits every child gets on top of `edits`: the proxy variables
// (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their lower-case forms) removed,
// NO_PROXY and no_proxy set to "*".
EnvEdits clear_child_proxy_environment(EnvEdits edits = {});

// This process's environment with `edits` applied in order.
std::vector<std::string> child_environment(const EnvEdits& edits);

// Pointers to the texts followed by a null pointer, as exec wants them; valid
// while `v` is unchanged.
std::vector<char*> c_strings(std::vector<std::string>& v);

struct DetachedSpawn {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  EnvEdits env;
  // Standard error goes here (opened by the caller); -1 for the null device.
  int stderr_fd = -1;
  // When given, the child gets this descriptor as its descriptor 3 (for
  // example the writing end of a pipe the child reports back through).
  int extra_fd = -1;
};

// Starts the program in a new session with standard input and output on the
// null device, no other inherited descriptors (but `extra_fd` as 3), default signal handling, and
// the given environment. The child is not waited for.
Result<pid_t> spawn_detached(const DetachedSpawn& spec);

// Ends a child of this process that leads a process group of its own (one
// spawn_detached started) and has not been reaped yet: SIGTERM to its group,
// SIGKILL to whatever is left of the group once the child has ended or
// `grace` has passed, then the child is reaped. Until it is reaped, its pid,
// and with it the group's id, can belong to no other process: nothing else
// is signalled.
void end_child_group(pid_t pid, std::chrono::milliseconds grace);

struct CaptureResult {
  int exit_code = -1;      // -1 when killed by a signal
  int term_signal = 0;     // the signal that ended it, or 0
  bool timed_out = false;  // killed after the time limit
  std::string out;
  std::string err;
};

struct CaptureOptions {
  EnvEdits env;
  // Given on standard input, which is then closed; empty: the null device.
  std::string stdin_data;
  // Each output keeps at most this many bytes (the rest is read and dropped).
  std::size_t max_capture = std::size_t{1} << 20;
  // A program name without '/' is looked up on PATH.
  bool search_path = false;
  // The program runs in a process group of its own, and the run is over once
  // the program itself has ended (with what it wrote until then), even while
  // a process it started still holds its output open. At the end, whether
  // the program ended or its time ran out, every process left in its group
  // is killed.
  bool own_group = false;
};

// Runs the program, captures its output and waits for it; after `limit` it
// is killed and reaped. Fails only when the program cannot be started.
Result<CaptureResult> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit, const CaptureOptions& options);
// The same with empty standard input and environment edits only.
Result<CaptureResult> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit, const EnvEdits& env = {});

// A check that asks another executable a question (its version, its
// libraries): run_capture with `own_group`, so that neither a process it
// leaves behind nor one that holds its output open outlives the check or
// hides its answer.
Result<CaptureResult> run_check(const std::filesystem::path& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit);
// Why a check gave no answer, or nullopt when it answered, that is ended by
// itself with an exit code: "could not be run: <error>", "did not finish
// within <ms> ms (<where the limit came from>)" (`setting` names the limit's
// setting), "was killed from outside (SIGKILL)", "ended with signal <n>
// (<name>)". A run without an answer proves nothing about the executable.
std::optional<std::string> check_gave_no_answer(const Result<CaptureResult>& run, std::string_view setting,
                                                text::MillisecondSetting limit);

// Raises (or lowers) the scheduling priority of a process; false when refused.
bool set_process_nice(pid_t pid, int nice_value);

// Sends SIGKILL to a process id in 1..INT32_MAX; false for any other id.
bool kill_process(std::uint32_t pid);
// Sends SIGTERM (a request to end) in the same way.
bool terminate_process(std::uint32_t pid);

}  // namespace pelko::platform
