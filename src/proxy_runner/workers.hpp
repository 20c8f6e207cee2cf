#pragma once
// The worker processes: the ones this process started, stopping a worker,
// pruning the logs of workers that have ended.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/spawn.hpp"
#include "proxy_server/run_loop.hpp"
#include "proxy_storage/proxy_config.hpp"

namespace pelko::proxy_runner {

// The connection entries every worker of this process uses (the SOCKS5
// server is linked in above this library and installs itself here).
void set_worker_entries(const proxy_server::WorkerEntries& entries);
proxy_server::WorkerEntries worker_entries();

// WORKER_PROCESSES: proxy id -> process id of a worker this process spawned.
void register_worker_process(const std::string& id, std::uint32_t pid);
std::vector<std::string> worker_process_ids();

// The environment edits of every child: proxy variables removed, NO_PROXY=*.
platform::EnvEdits clear_child_proxy_environment(platform::EnvEdits edits = {});

// Deletes the worker log files ("pelko-proxy-<id>.log") in `dir` beyond the
// newest `keep`, never those of workers in WORKER_PROCESSES or of workers
// that still run (started by any process).
void prune_stale_proxy_logs(const std::filesystem::path& dir, std::size_t keep);

// The ids of the worker processes that run now (from /proc).
std::set<std::string> live_worker_ids();

// True when `pid` is this program's worker for `id` (its command line names
// the id and it runs a worker executable: this one, or any file the worker
// lookup may choose); nothing else is ever signalled.
bool is_worker_process_for(std::uint32_t pid, const std::string& id);

// Stops the worker of `id`: asks the worker process the record names to end
// (SIGTERM: it persists its statistics and exits), kills it when it has not ended within 2 s, and deletes the record
// (never sooner than 500 ms after the stop began). True when a worker was
// found and told to end.
bool stop_proxy_worker(const std::string& id);

}  // namespace pelko::proxy_runner
