#pragma once
// The built executable's workers in end-to-end tests: a hermetic environment
// for `proxy start`, the started worker's id, port and pid, and its end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace pelko::testing {

using EnvMap = std::map<std::string, std::optional<std::string>>;

// The environment of the executable in a test: the given cache folder, TMPDIR
// (where the workers write their logs), plain log lines, names resolved only
// by a loopback address where nothing answers (so nothing leaves the
// machine, whatever a test asks for), and no proxy settings of the caller's.
// `more` is applied last; a 120 s limit for each run.
RunOptions worker_options(const std::filesystem::path& cache, const std::filesystem::path& tmp,
                          const EnvMap& more = {});

struct StartedWorker {
  std::string id;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string local_url;
  std::filesystem::path log;  // the worker's log file in TMPDIR
};

// `proxy start` with `args` under `options` (from worker_options); waits until
// the worker accepts connections. Throws (with the command's output) when
// the start fails or its answer or record is incomplete.
StartedWorker start_worker(const std::vector<std::string>& args, const RunOptions& options,
                           const std::filesystem::path& cache, const std::filesystem::path& tmp);

// Removes the worker's record, which makes the worker flush its statistics
// and exit; true when it has ended within `timeout`.
bool end_worker_by_record(const StartedWorker& w, const std::filesystem::path& cache,
                          std::chrono::milliseconds timeout = kPatience);

// True while a process with this pid exists.
bool process_alive(std::uint32_t pid);

}  // namespace pelko::testing
