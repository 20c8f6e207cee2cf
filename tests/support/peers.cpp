#include "support/peers.hpp"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace pelko::testing {

using namespace std::chrono_literals;

namespace {

// The program dies with the test process, also when the test crashes.
std::vector<std::string> dying_with_test(const std::vector<std::string>& prefix, const std::vector<std::string>& argv) {
  std::vector<std::string> full = prefix;
  if (have_program("setpriv")) full.insert(full.end(), {"setpriv", "--pdeathsig", "KILL", "--"});
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::filesystem::path log_for(const std::filesystem::path& dir, std::string_view name, std::uint16_t port) {
  return dir / (std::string(name) + "-" + std::to_string(port) + ".log");
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv, std::uint16_t port, const std::filesystem::path& log,
                         std::chrono::milliseconds timeout)
    : child_(dying_with_test({}, argv), {}, log), port_(port), log_(log) {
  const bool up = eventually([&] { return wait_for_port(port, std::chrono::milliseconds(0)) || !child_.running(); },
                             timeout) &&
                  child_.running();
  if (!up) {
    throw std::runtime_error(argv.front() + " did not start:\n" + read_file(log));
  }
}

PeerProcess::~PeerProcess() {
  if (child_.pid() > 0 && child_.running()) {
    child_.signal(SIGTERM);
    child_.wait(3s);
  }
}

ReadyProcess::ReadyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& prefix,
                           const std::filesystem::path& log, std::chrono::milliseconds timeout) {
  if (log.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    log_ = own_dir_->path() / "output.log";
  } else {
    log_ = log;
  }
  child_ = Child(dying_with_test(prefix, argv), {}, log_);
  bool ready = eventually(
      [&] {
        auto found = lines("READY ");
        if (found.empty()) return !child_.running();
        port_ = static_cast<std::uint16_t>(std::stoi(found.front().substr(6)));
        return true;
      },
      timeout);
  if (!ready || port_ == 0) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error("fixture '" + command + "' did not start: " + output());
  }
}

std::vector<std::string> ReadyProcess::lines(std::string_view prefix) const {
  std::vector<std::string> out;
  std::istringstream in(output());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

std::filesystem::path fixture_script(std::string_view area, std::string_view name) {
  return source_dir() / "tests" / "fixtures" / std::string(area) / std::string(name);
}

PeerProcess start_ss_server(const std::filesystem::path& dir, const std::string& password, const std::string& cipher,
                            bool verbose) {
  const std::uint16_t port = free_tcp_port();
  std::vector<std::string> argv = {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                                   "-m", cipher};
  if (verbose) argv.push_back("-v");
  return PeerProcess(argv, port, log_for(dir, "ss-server", port));
}

PeerProcess start_microsocks(const std::filesystem::path& dir, const std::string& user, const std::string& password) {
  const std::uint16_t port = free_tcp_port();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  return PeerProcess(argv, port, log_for(dir, "microsocks", port));
}

PeerProcess start_danted(const std::filesystem::path& dir, const std::vector<std::string>& socks_rule) {
  const std::uint16_t port = free_tcp_port();
  std::string rule;
  for (const auto& line : socks_rule) rule += (rule.empty() ? "" : "\n ") + line;
  const auto conf = dir / ("danted-" + std::to_string(port) + ".conf");
  write_file(conf, "logoutput: stderr\n"
                   "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                   "external: lo\n"
                   "socksmethod: none\n"
                   "clientmethod: none\n"
                   "user.privileged: root\n"
                   "user.unprivileged: nobody\n"
                   "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                   "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 " + rule + " }\n");
  return PeerProcess({"danted", "-f", conf.string(), "-N", "1"}, port, log_for(dir, "danted", port));
}

PeerProcess start_tinyproxy(const std::filesystem::path& dir, const std::string& user, const std::string& password,
                            int max_clients, const std::string& log_level) {
  const std::uint16_t port = free_tcp_port();
  const auto conf = dir / ("tinyproxy-" + std::to_string(port) + ".conf");
  write_file(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nBasicAuth " +
                       user + " " + password + "\nMaxClients " + std::to_string(max_clients) + "\nLogLevel " +
                       log_level + "\n");
  return PeerProcess({"tinyproxy", "-d", "-c", conf.string()}, port, log_for(dir, "tinyproxy", port));
}

PeerProcess start_socks4a_fixture(const std::filesystem::path& dir, const std::vector<std::string>& extra) {
  const std::uint16_t port = free_tcp_port();
  std::vector<std::string> argv = {python(), fixture_script("upstream", "socks4a_server.py").string(),
                                   std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return PeerProcess(argv, port, log_for(dir, "socks4a", port));
}

}  // namespace pelko::testing
