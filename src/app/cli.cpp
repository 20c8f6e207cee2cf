/*
 * Turns a command line into a ParsedCommand and runs it. parse_command_line builds a fresh CLI11
 * table per call, rejects bad UTF-8 and a valued allowlist flag before parsing, then maps help,
 * version and parse errors to output text and exit codes. When parsing succeeds, each option kept
 * as text becomes an optional only if it was given, and ports pass through parse_port. dispatch
 * then picks a runner by Kind, checking that worker actions are "start" and returning 1 for
 * anything it refuses.
 */
#include "app/cli.hpp"

#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "app/commands.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace pelko::app {

// Accepts one optional leading '+', then decimal digits only, so "+80" gives 80 while "", "+",
// "-1", " 80" and "8a" give nullopt.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A lone "+" lands here after its prefix is removed.
  if (s.empty()) return std::nullopt;
  // Any number of leading zeros: "000080" is 80.
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit stops the loop at the first digit that passes 65535, e.g. "65536"
    // fails on its last digit and "999999" on its fifth, so value never grows beyond 655359 and
    // cannot wrap.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

// Values are taken as texts; presence is read from the option's count.
struct Table {
  // The second argument is the program name, which full_help puts at the front of every usage
  // line.
  CLI::App app{"", "pelko-proxy"};
  CLI::App* proxy = nullptr;
  CLI::App* start = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* list = nullptr;
  CLI::App* worker = nullptr;
  CLI::App* vpn = nullptr;
  CLI::App* xray = nullptr;
  CLI::App* mcp = nullptr;
  CLI::App* help = nullptr;
  CLI::App* proxy_help = nullptr;
  // Positional names given after `help` or `proxy help`, resolved later by help_for against a
  // fresh table.
  std::vector<std::string> help_names, proxy_help_names;

  // proxy start
  std::string host, proxy_port, type, port, ignore_certificate, upstream, profile_id, bypass_rules, blocklist_file,
      local_protocol;
  // Set by the flag; stays false when the flag is absent.
  bool allowlist = false;
  // These Option pointers are kept so opt and opt_port can read each option's count, telling an
  // option that was absent apart from one given an empty value.
  CLI::Option *o_host, *o_proxy_port, *o_type, *o_port, *o_upstream, *o_profile, *o_bypass, *o_blocklist, *o_local;
  // proxy stop
  std::string stop_id, stop_upstream;
  CLI::Option *o_stop_id, *o_stop_upstream;
  // proxy-worker
  std::string worker_id, worker_action;
  // vpn-worker
  std::string vpn_id, vpn_port, vpn_action, vpn_config;
  // Only --config-path needs a pointer, because the other vpn-worker options are required and
  // always present after a successful parse.
  CLI::Option* o_vpn_config;
  // xray-worker
  std::string xray_action, xray_config;
  // mcp-bridge
  std::string url;
};

// Reports an error through a non-empty returned message and leaves the value unchanged, so the
// option still holds the text that parse_port reads again later.
const CLI::Validator kPortValidator(
    [](std::string& value) -> std::string {
      if (parse_port(value)) return {};
      return "invalid value '" + value + "': not a port number (0-65535)";
    },
    "PORT", "port");

// Help as this program shows it: a value's placeholder is the argument's id
// in angle brackets, and the usage line names the whole command.
class HelpFormatter : public CLI::Formatter {
 public:
  // Sets the width of the name column in help listings.
  HelpFormatter() { column_width(44); }

  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    // Positionals print as their name in angle brackets, e.g. "<action>", instead of CLI11's
    // default form.
    if (is_positional) return "<" + opt->get_name(true, false) + ">";
    return CLI::Formatter::make_option_name(opt, false);
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    // Flags have no type name and take no value.
    if (!opt->get_positional() && !opt->get_type_name().empty() && !opt->get_lnames().empty()) {
      // The first long name is the placeholder, so --port shows as "-p,--port <port>".
      out += " <" + opt->get_lnames().front() + ">";
    }
    if (opt->get_required()) out += " REQUIRED";
    return out;
  }
};

// The help of `app` with the names of the commands above it in its usage line.
std::string full_help(const CLI::App* app) {
  std::string above;
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    // Builds the chain from the outside in, so for `start` the prefix is "pelko-proxy proxy".
    above = above.empty() ? p->get_name() : p->get_name() + " " + above;
  }
  return app->help(above);
}

void common_setup(CLI::App* app) {
  // A single formatter instance is shared by every app and subcommand of every table built.
  static const auto formatter = std::make_shared<HelpFormatter>();
  app->formatter(formatter);
  app->set_help_flag("-h,--help", "Print help");
  // Giving the same option twice is a parse error rather than last-one-wins, and failures print
  // the help.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app->failure_message(CLI::FailureMessage::help);
}

CLI::Option* text_option(CLI::App* app, const std::string& name, std::string& into, const std::string& help) {
  // Repeats the Throw policy on the option itself, because option_defaults only reaches options
  // added after common_setup.
  return app->add_option(name, into, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

std::unique_ptr<Table> build_command_table() {
  auto t = std::make_unique<Table>();
  CLI::App& app = t->app;
  common_setup(&app);
  app.set_version_flag("-V,--version", kVersionLine, "Print version");
  // At most one subcommand per level, so the parsed subcommands form a single chain that the help
  // and error paths walk with front().
  app.require_subcommand(0, 1);

  t->proxy = app.add_subcommand("proxy", "Manage proxy servers");
  common_setup(t->proxy);
  t->proxy->require_subcommand(0, 1);

  t->start = t->proxy->add_subcommand("start", "Start a proxy server");
  common_setup(t->start);
  t->o_host = text_option(t->start, "--host", t->host, "Upstream proxy host");
  t->o_proxy_port = text_option(t->start, "--proxy-port", t->proxy_port, "Upstream proxy port")->check(kPortValidator);
  t->o_type = text_option(t->start, "--type", t->type,
                          "Proxy type (http, https, socks4, socks5, ss or shadowsocks; any letter case)");
  t->o_port = text_option(t->start, "-p,--port", t->port, "Local port to use (random if not specified)")
                  ->check(kPortValidator);
  text_option(t->start, "--ignore-certificate", t->ignore_certificate, "Ignore certificate errors for HTTPS proxies");
  t->o_upstream = text_option(t->start, "-u,--upstream", t->upstream,
                              "Upstream proxy URL (protocol://[username:password@]host:port)");
  t->o_profile = text_option(t->start, "--profile-id", t->profile_id, "ID of the profile this proxy is associated with");
  t->o_bypass = text_option(t->start, "--bypass-rules", t->bypass_rules,
                            "JSON array of bypass rules (hostnames, IPs, or regex patterns)");
  t->o_blocklist =
      text_option(t->start, "--blocklist-file", t->blocklist_file, "Path to DNS blocklist file (one domain per line)");
  // disable_flag_override stops "--flag=value" from changing the value; parse_command_line also
  // rejects that form before parsing.
  t->start->add_flag("--dns-allowlist-mode", t->allowlist,
                     "Treat --blocklist-file as an allowlist (block all domains not listed)")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  t->o_local = text_option(t->start, "--local-protocol", t->local_protocol,
                           "Protocol served to the browser: http (default) or socks5");

  t->stop = t->proxy->add_subcommand("stop", "Stop a proxy server");
  common_setup(t->stop);
  t->o_stop_id = text_option(t->stop, "--id", t->stop_id, "Proxy ID to stop");
  t->o_stop_upstream = text_option(t->stop, "--upstream", t->stop_upstream, "Stop proxies with this upstream URL");

  t->list = t->proxy->add_subcommand("list", "List all proxy servers");
  common_setup(t->list);

  t->proxy_help = t->proxy->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  common_setup(t->proxy_help);
  // A vector target lets `proxy help` take any number of names, or none.
  t->proxy_help->add_option("subcommand", t->proxy_help_names, "Print help for the subcommand(s)");

  t->worker = app.add_subcommand("proxy-worker", "Run a proxy worker process (internal use)");
  common_setup(t->worker);
  text_option(t->worker, "--id", t->worker_id, "Proxy configuration ID")->required();
  text_option(t->worker, "action", t->worker_action, "Action (start)")->required();

  t->vpn = app.add_subcommand("vpn-worker", "Run a VPN worker process (internal use)");
  common_setup(t->vpn);
  text_option(t->vpn, "--id", t->vpn_id, "VPN worker configuration ID")->required();
  text_option(t->vpn, "--port", t->vpn_port, "Local SOCKS5 port")->required()->check(kPortValidator);
  text_option(t->vpn, "action", t->vpn_action, "Action (start)")->required();
  t->o_vpn_config =
      text_option(t->vpn, "--config-path", t->vpn_config, "Direct path to the VPN worker config JSON file");

  t->xray = app.add_subcommand("xray-worker", "Run an Xray-core worker process (internal use)");
  common_setup(t->xray);
  text_option(t->xray, "action", t->xray_action, "Action (start)")->required();
  text_option(t->xray, "--config-path", t->xray_config, "Direct path to the Xray worker config JSON file")->required();

  t->mcp = app.add_subcommand("mcp-bridge", "Bridge stdio MCP to a local HTTP MCP server");
  common_setup(t->mcp);
  text_option(t->mcp, "url", t->url, "HTTP MCP server URL (e.g. http://127.0.0.1:51080/mcp/TOKEN)")->required();

  t->help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  common_setup(t->help);
  t->help->add_option("subcommand", t->help_names, "Print help for the subcommand(s)");
  return t;
}

std::optional<std::string> opt(const CLI::Option* o, const std::string& value) {
  // Absent gives nullopt; a given empty value gives an empty string.
  if (o->count() == 0) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> opt_port(const CLI::Option* o, const std::string& value) {
  if (o->count() == 0) return std::nullopt;
  // The port validator has already accepted the text, so a present option yields a value.
  return parse_port(value);
}

// Help for `help a b ...` below `root`: the deepest named subcommand that exists.
std::string help_for(CLI::App* root, const std::vector<std::string>& names, std::string& error) {
  CLI::App* cur = root;
  for (const auto& n : names) {
    CLI::App* next = nullptr;
    try {
      // CLI11 throws for an unknown name, and a null result is treated as unknown too; both end in
      // the same error.
      next = cur->get_subcommand(n);
    } catch (const CLI::Error&) {
      next = nullptr;
    }
    if (next == nullptr) {
      // The error carries the help of the table's root, not of the last name that matched.
      error = "error: unrecognized subcommand '" + n + "'\n\n" + full_help(root);
      return {};
    }
    cur = next;
  }
  return full_help(cur);
}

// A usage error: the parser's message and the usage, exit 2.
ParseResult usage_error(const std::string& message, const std::string& help) {
  ParseResult r;
  r.exit_code = 2;
  // Both the message and the help go to err, with nothing on out.
  r.err = "error: " + message + "\n\n" + help;
  return r;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
  auto t = build_command_table();
  for (const auto& a : args) {
    if (!text::is_valid_utf8(a)) {
      // One invalid argument rejects the whole line before CLI11 sees any of it.
      return usage_error("invalid UTF-8 was detected in one or more arguments", full_help(&t->app));
    }
    if (a.rfind("--dns-allowlist-mode=", 0) == 0) {
      // Only the `=value` spelling is caught here; the help shown is that of `proxy start`.
      return usage_error("unexpected value for '--dns-allowlist-mode': the flag takes no value", full_help(t->start));
    }
  }
  // CLI11's vector overload of parse takes the arguments last-first and consumes them, hence the
  // reversed copy.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    t->app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    ParseResult r;
    // The help of the deepest subcommand that was named.
    CLI::App* cur = &t->app;
    for (;;) {
      // get_subcommands lists only the subcommands that were parsed, so the walk stops at the
      // deepest one named, e.g. `proxy start -h` gives the help of start.
      auto subs = cur->get_subcommands();
      if (subs.empty()) break;
      cur = subs.front();
    }
    r.out = full_help(cur);
    return r;
  } catch (const CLI::CallForVersion& e) {
    ParseResult r;
    // Version goes to out with exit code 0, like help.
    r.out = std::string(kVersionLine) + "\n";
    return r;
  } catch (const CLI::ParseError& e) {
    // Usage of the deepest command that was reached.
    CLI::App* cur = &t->app;
    for (;;) {
      auto subs = cur->get_subcommands();
      if (subs.empty()) break;
      cur = subs.front();
    }
    return usage_error(e.what(), full_help(cur));
  }

  ParseResult r;
  // `help` at the top level and `help` under proxy are handled alike, each from its own root.
  if (*t->help || *t->proxy_help) {
    std::string error;
    // A parsed table shows the help of what was parsed; a fresh one shows its own.
    auto fresh = build_command_table();
    r.out = *t->help ? help_for(&fresh->app, t->help_names, error) : help_for(fresh->proxy, t->proxy_help_names, error);
    if (!error.empty()) {
      // On an unknown name nothing is printed to out; the error goes to err with exit code 2.
      r.out.clear();
      r.err = error;
      r.exit_code = 2;
    }
    return r;
  }

  // If no subcommand was given, c keeps its default kind, which dispatch reports as "No command
  // specified".
  ParsedCommand c;
  if (*t->proxy) {
    if (*t->start) {
      c.kind = ParsedCommand::Kind::ProxyStart;
      c.start.host = opt(t->o_host, t->host);
      c.start.proxy_port = opt_port(t->o_proxy_port, t->proxy_port);
      c.start.type = opt(t->o_type, t->type);
      c.start.port = opt_port(t->o_port, t->port);
      c.start.upstream = opt(t->o_upstream, t->upstream);
      c.start.profile_id = opt(t->o_profile, t->profile_id);
      c.start.bypass_rules = opt(t->o_bypass, t->bypass_rules);
      c.start.blocklist_file = opt(t->o_blocklist, t->blocklist_file);
      // A bool, so an absent flag and an explicit false look the same here.
      c.start.dns_allowlist_mode = t->allowlist;
      c.start.local_protocol = opt(t->o_local, t->local_protocol);
    } else if (*t->stop) {
      c.kind = ParsedCommand::Kind::ProxyStop;
      c.id = opt(t->o_stop_id, t->stop_id);
      c.upstream = opt(t->o_stop_upstream, t->stop_upstream);
    } else if (*t->list) {
      c.kind = ParsedCommand::Kind::ProxyList;
    } else {
      // `proxy` with no subcommand parses successfully; dispatch then rejects it with exit 1.
      c.kind = ParsedCommand::Kind::ProxyNoAction;
    }
  } else if (*t->worker) {
    c.kind = ParsedCommand::Kind::ProxyWorker;
    c.id = t->worker_id;
    c.action = t->worker_action;
  } else if (*t->vpn) {
    c.kind = ParsedCommand::Kind::VpnWorker;
    c.id = t->vpn_id;
    // Required and validated, so parse_port succeeds here and the fallback 0 is not reached after
    // a successful parse.
    c.port = parse_port(t->vpn_port).value_or(0);
    c.action = t->vpn_action;
    c.config_path = opt(t->o_vpn_config, t->vpn_config);
  } else if (*t->xray) {
    c.kind = ParsedCommand::Kind::XrayWorker;
    c.action = t->xray_action;
    // --config-path is required for xray-worker, so the value is stored directly rather than
    // through opt.
    c.config_path = t->xray_config;
  } else if (*t->mcp) {
    c.kind = ParsedCommand::Kind::McpBridge;
    c.url = t->url;
  }
  r.command = std::move(c);
  return r;
}

int dispatch(const ParsedCommand& c) {
  using K = ParsedCommand::Kind;
  // Every error in this switch is logged to the app target.
  const auto tgt = log::target::app;
  switch (c.kind) {
    case K::None:
      LOG_ERROR(tgt, "No command specified");
      return 1;
    case K::ProxyNoAction:
      LOG_ERROR(tgt, "Invalid action. Use 'start', 'stop', or 'list'");
      return 1;
    case K::ProxyStart:
      return run_proxy_start(c.start);
    case K::ProxyStop:
      return run_proxy_stop(c.id, c.upstream);
    case K::ProxyList:
      return run_proxy_list();
    case K::VpnWorker:
      // The action is free text during parsing; only "start" is accepted, here and for the other
      // workers.
      if (c.action != "start") {
        LOG_ERROR(tgt, "Invalid action for vpn-worker. Use 'start'");
        return 1;
      }
      // Parsing always sets id for vpn-worker, so the empty fallback only applies to a
      // ParsedCommand built some other way.
      return run_vpn_worker(c.id.value_or(""), c.port, c.config_path);
    case K::McpBridge:
      // Lowers the global log level to Warn before the bridge starts, so info and debug messages
      // are dropped for the rest of the run.
      log::set_max_level(log::Level::Warn);
      return run_mcp_bridge(c.url);
    case K::XrayWorker:
      if (c.action != "start") {
        LOG_ERROR(tgt, "Invalid action for xray-worker. Use 'start'");
        return 1;
      }
      return run_xray_worker(c.config_path.value_or(""));
    case K::ProxyWorker:
      if (c.action != "start") {
        LOG_ERROR(tgt, "Invalid action for proxy-worker. Use 'start'");
        return 1;
      }
      return run_proxy_worker(c.id.value_or(""));
  }
  // Reached only for a kind value outside the cases listed above.
  return 1;
}

}  // namespace pelko::app
