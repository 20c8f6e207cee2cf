/*
 * Checks parse_command_line and parse_port. A table of argument lines gives, for each, the command
 * kind it must dispatch to, or the exit code it must end with instead. Further tests check that
 * option values reach the parsed command and that help and version texts carry the expected lines.
 * They also check that non-UTF-8 arguments are refused and that ports are decimal only. split
 * breaks each line on whitespace, so no table entry can put a space inside an argument.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/cli.hpp"

namespace pelko::app {
namespace {

// operator>> skips all whitespace, so "" yields no arguments at all, which the table uses for the
// bare program.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

using Kind = ParsedCommand::Kind;

struct ParseCase {
  std::string argv;
  int exit_code;                    // meaningful when no command is expected
  std::optional<Kind> kind;         // the dispatched command, when parsing succeeds
};

class CommandTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandTable, ParsesAsTheTableSays) {
  const auto& c = GetParam();
  ParseResult r = parse_command_line(split(c.argv));
  if (c.kind) {
    ASSERT_TRUE(r.command.has_value()) << c.argv << "\n" << r.err;
    EXPECT_EQ(r.command->kind, *c.kind) << c.argv;
  } else {
    EXPECT_FALSE(r.command.has_value()) << c.argv;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv << "\nstderr: " << r.err;
    // A usage error (2) must explain itself on stderr, and a success without a command (0, as for
    // --version or help) must print something on stdout.
    if (c.exit_code == 2) {
      EXPECT_FALSE(r.err.empty());
    }
    if (c.exit_code == 0) {
      EXPECT_FALSE(r.out.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandTable,
    ::testing::Values(
        ParseCase{"", 0, Kind::None}, ParseCase{"proxy", 0, Kind::ProxyNoAction},
        ParseCase{"proxy foo", 2, {}}, ParseCase{"bogus", 2, {}},
        ParseCase{"proxy start", 0, Kind::ProxyStart}, ParseCase{"proxy stop", 0, Kind::ProxyStop},
        ParseCase{"proxy list", 0, Kind::ProxyList}, ParseCase{"proxy list extra", 2, {}},
        ParseCase{"proxy-worker --id x Start", 0, Kind::ProxyWorker},
        ParseCase{"proxy-worker start", 2, {}}, ParseCase{"proxy-worker --id x", 2, {}},
        ParseCase{"proxy-worker --id x start more", 2, {}},
        ParseCase{"vpn-worker start --id x", 2, {}}, ParseCase{"vpn-worker start --id x --port 5", 0, Kind::VpnWorker},
        ParseCase{"vpn-worker start --id x --port 65536", 2, {}},
        ParseCase{"xray-worker start", 2, {}},
        ParseCase{"xray-worker start --config-path /x", 0, Kind::XrayWorker},
        ParseCase{"mcp-bridge", 2, {}}, ParseCase{"mcp-bridge http://127.0.0.1:1/mcp/T", 0, Kind::McpBridge},
        ParseCase{"proxy start --port 70000", 2, {}}, ParseCase{"proxy start --port abc", 2, {}},
        ParseCase{"proxy start --port 0x10", 2, {}}, ParseCase{"proxy start --port -1", 2, {}},
        ParseCase{"proxy start --port", 2, {}}, ParseCase{"proxy start --proxy-port 99999", 2, {}},
        ParseCase{"proxy start --port 0", 0, Kind::ProxyStart},
        ParseCase{"proxy start --port 000080", 0, Kind::ProxyStart},
        ParseCase{"proxy start --port 0000065536", 2, {}},
        ParseCase{"vpn-worker start --id x --port 0001080", 0, Kind::VpnWorker},
        ParseCase{"proxy start -p 65535", 0, Kind::ProxyStart},
        ParseCase{"proxy start --dns-allowlist-mode true", 2, {}},
        ParseCase{"proxy start --dns-allowlist-mode=true", 2, {}},
        ParseCase{"proxy start --dns-allowlist-mode --dns-allowlist-mode", 2, {}},
        ParseCase{"proxy start --ignore-certificate", 2, {}},
        ParseCase{"proxy start --ignore-certificate yes", 0, Kind::ProxyStart},
        ParseCase{"proxy start --host a --host b", 2, {}},
        ParseCase{"proxy start -u socks5://h:1 --upstream socks5://h:2", 2, {}},
        ParseCase{"proxy start --unknown", 2, {}}, ParseCase{"proxy stop -u x", 2, {}},
        ParseCase{"--version", 0, {}}, ParseCase{"-V", 0, {}}, ParseCase{"proxy --version", 2, {}},
        ParseCase{"--help", 0, {}}, ParseCase{"proxy start --help", 0, {}}, ParseCase{"help", 0, {}},
        ParseCase{"help proxy", 0, {}}, ParseCase{"proxy help start", 0, {}}));

TEST(CommandTable, ValuesReachTheBody) {
  // One line covers the `--opt value` form, the `--upstream=value` form and the short -p. The
  // second parse below checks defaults: port stays unset rather than 0, and the allowlist flag
  // stays off.
  ParseResult r = parse_command_line(split(
      "proxy start --host h.example --proxy-port 1080 --type socks5 -p 0 --upstream=http://u:2 --profile-id prof "
      "--bypass-rules [] --blocklist-file /b --dns-allowlist-mode --local-protocol socks5 --ignore-certificate x"));
  ASSERT_TRUE(r.command) << r.err;
  const auto& s = r.command->start;
  EXPECT_EQ(s.host, "h.example");
  EXPECT_EQ(s.proxy_port, 1080);
  EXPECT_EQ(s.type, "socks5");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.upstream, "http://u:2");
  EXPECT_EQ(s.profile_id, "prof");
  EXPECT_EQ(s.bypass_rules, "[]");
  EXPECT_EQ(s.blocklist_file, "/b");
  EXPECT_TRUE(s.dns_allowlist_mode);
  EXPECT_EQ(s.local_protocol, "socks5");

  r = parse_command_line(split("proxy start"));
  ASSERT_TRUE(r.command);
  EXPECT_FALSE(r.command->start.port.has_value());
  EXPECT_FALSE(r.command->start.dns_allowlist_mode);

  // vpn-worker options may come before the action word, and id, port, config_path and action land
  // in the command's own fields rather than in `start`.
  r = parse_command_line(split("vpn-worker --config-path /c start --id v1 --port 4000"));
  ASSERT_TRUE(r.command) << r.err;
  EXPECT_EQ(r.command->id, "v1");
  EXPECT_EQ(r.command->port, 4000);
  EXPECT_EQ(r.command->config_path, "/c");
  EXPECT_EQ(r.command->action, "start");
}

TEST(CommandTable, VersionAndHelpTexts) {
  ParseResult v = parse_command_line({"--version"});
  EXPECT_EQ(v.out, "pelko-proxy v0.30.0\n");
  ParseResult h = parse_command_line({"proxy", "start", "--help"});
  for (const char* text : {"Start a proxy server", "Upstream proxy host", "--dns-allowlist-mode", "-p,--port",
                           "Protocol served to the browser: http (default) or socks5"}) {
    EXPECT_NE(h.out.find(text), std::string::npos) << text;
  }
  // Placeholders are the argument ids, and usage lines name the whole command.
  for (const char* text : {"Usage: pelko-proxy proxy start [OPTIONS]", "--host <host>", "--proxy-port <proxy-port>",
                           "-p,--port <port>", "--ignore-certificate <ignore-certificate>",
                           "-u,--upstream <upstream>", "--local-protocol <local-protocol>"}) {
    EXPECT_NE(h.out.find(text), std::string::npos) << text << "\n" << h.out;
  }
  // Flags show no placeholder, and the generic TEXT and PORT type names must not appear anywhere
  // in the help.
  EXPECT_EQ(h.out.find("--dns-allowlist-mode <"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("--help <"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("TEXT"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("PORT"), std::string::npos) << h.out;
  ParseResult worker = parse_command_line({"help", "proxy-worker"});
  for (const char* text : {"Usage: pelko-proxy proxy-worker [OPTIONS] <action>", "--id <id>"}) {
    EXPECT_NE(worker.out.find(text), std::string::npos) << text << "\n" << worker.out;
  }
  ParseResult stop = parse_command_line({"proxy", "help", "stop"});
  EXPECT_NE(stop.out.find("Usage: pelko-proxy proxy stop [OPTIONS]"), std::string::npos) << stop.out;
  // A rejected value prints, on stderr, the usage of the subcommand it was given to.
  ParseResult bad = parse_command_line({"proxy", "start", "--port", "0x10"});
  EXPECT_NE(bad.err.find("Usage: pelko-proxy proxy start [OPTIONS]"), std::string::npos) << bad.err;
  ParseResult top = parse_command_line({"help"});
  for (const char* text : {"Manage proxy servers", "Run a proxy worker process (internal use)",
                           "Bridge stdio MCP to a local HTTP MCP server"}) {
    EXPECT_NE(top.out.find(text), std::string::npos) << text;
  }
}

TEST(CommandTable, RejectsArgumentsThatAreNotUtf8) {
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this host value is invalid whatever
  // else the parser allows.
  ParseResult r = parse_command_line({"proxy", "start", "--host", "\xff\xfe"});
  EXPECT_FALSE(r.command);
  EXPECT_EQ(r.exit_code, 2);
}

TEST(PortValues, DecimalOnly) {
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  // A leading + is accepted and a leading - is not. Any number of leading zeros may precede a
  // port, so 17 digits ending in 65535 still pass, while a value too long for any integer type
  // fails rather than wrapping.
  EXPECT_EQ(parse_port("+80"), 80);
  EXPECT_EQ(parse_port("000080"), 80);
  EXPECT_EQ(parse_port("00000000000065535"), 65535);
  EXPECT_EQ(parse_port("000"), 0);
  EXPECT_FALSE(parse_port("000065536"));
  EXPECT_FALSE(parse_port("99999999999999999999999"));
  EXPECT_FALSE(parse_port("-80"));
  EXPECT_FALSE(parse_port("0x10"));
  // Whitespace on either side, hex, exponent notation and the empty string are all refused, as the
  // lines below also check.
  EXPECT_FALSE(parse_port("80 "));
  ParseResult r = parse_command_line({"proxy", "start", "--port", "000080", "--proxy-port", "01080"});
  ASSERT_TRUE(r.command) << r.err;
  EXPECT_EQ(r.command->start.port, 80);
  EXPECT_EQ(r.command->start.proxy_port, 1080);
  EXPECT_FALSE(parse_port("65536"));
  EXPECT_FALSE(parse_port(""));
  EXPECT_FALSE(parse_port(" 80"));
  EXPECT_FALSE(parse_port("8e1"));
}

}  // namespace
}  // namespace pelko::app
