#pragma once
// The command-line table and its parse result.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelko::app {

inline constexpr const char* kVersionLine = "pelko-proxy v0.30.0";

struct ProxyStartOptions {
  std::optional<std::string> host;
  std::optional<std::uint16_t> proxy_port;
  std::optional<std::string> type;
  std::optional<std::uint16_t> port;
  std::optional<std::string> upstream;
  std::optional<std::string> profile_id;
  std::optional<std::string> bypass_rules;
  std::optional<std::string> blocklist_file;
  bool dns_allowlist_mode = false;
  std::optional<std::string> local_protocol;
};

struct ParsedCommand {
  enum class Kind { None, ProxyNoAction, ProxyStart, ProxyStop, ProxyList, ProxyWorker, VpnWorker, XrayWorker, McpBridge };
  Kind kind = Kind::None;
  ProxyStartOptions start;                 // proxy start
  std::optional<std::string> id;           // proxy stop, proxy-worker, vpn-worker
  std::optional<std::string> upstream;     // proxy stop
  std::string action;                      // the worker subcommands
  std::uint16_t port = 0;                  // vpn-worker
  std::optional<std::string> config_path;  // vpn-worker, xray-worker
  std::string url;                         // mcp-bridge
};

// What parsing gave: a command to dispatch, or an exit code with the texts
// for stdout (help, version) and stderr (usage errors).
struct ParseResult {
  std::optional<ParsedCommand> command;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// `args` is the argument list without the program path.
ParseResult parse_command_line(const std::vector<std::string>& args);

// Decimal 0..65535 with an optional leading '+'; nullopt otherwise.
std::optional<std::uint16_t> parse_port(const std::string& text);

// Runs the body the command names and returns the process exit code.
int dispatch(const ParsedCommand& command);

}  // namespace pelko::app
