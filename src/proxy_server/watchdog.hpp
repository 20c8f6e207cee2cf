#pragma once
// The worker's watchdog: a thread that rereads the record and ends the worker
// when the record is gone, its browser is gone, or no browser claimed it.

#include <chrono>
#include <functional>
#include <string>

namespace pelko::proxy_server {

// PELKO_PROXY_WATCHDOG_INTERVAL_MS: decimal milliseconds (optional '+', white
// space around allowed), at least 100 ms; 15 s when unset or malformed.
std::chrono::milliseconds watchdog_interval_from_env();
std::chrono::milliseconds parse_watchdog_interval(const char* value);

// Ends the process with exit code 0 when the running executable's file stem
// contains "proxy" (ASCII case ignored); otherwise returns.
void exit_if_proxy_sidecar();
// The decision alone, for a given executable path (tests).
bool is_proxy_sidecar_path(const std::string& path);

// Runs on the calling thread until it ends the worker. `before_exit` runs
// right before the process is ended (a bounded final statistics flush).
void worker_watchdog_loop(const std::string& id, std::chrono::milliseconds period,
                          const std::function<void()>& before_exit = {});

}  // namespace pelko::proxy_server
