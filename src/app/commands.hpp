#pragma once
// The command bodies. Each returns the process exit code.

#include <cstdint>
#include <optional>
#include <string>

#include "app/cli.hpp"

namespace pelko::app {

int run_proxy_start(const ProxyStartOptions& options);

// Set in a detached worker's environment by `proxy start` when descriptor 3
// of the worker is the pipe through which it tells why its start failed.
inline constexpr const char* kStartReportFdVariable = "PELKO_PROXY_START_REPORT_FD";
int run_proxy_stop(const std::optional<std::string>& id, const std::optional<std::string>& upstream);
int run_proxy_list();
int run_proxy_worker(const std::string& id);
int run_vpn_worker(const std::string& id, std::uint16_t port, const std::optional<std::string>& config_path);
int run_xray_worker(const std::string& config_path);
int run_mcp_bridge(const std::string& url);

}  // namespace pelko::app
