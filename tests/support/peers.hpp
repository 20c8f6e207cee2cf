#pragma once
// Real protocol peers on loopback, each started by the test with its output
// in a file and stopped by pid: ss-server, microsocks, danted, tinyproxy,
// and the Python fixtures of tests/fixtures.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace pelko::testing {

// A peer program that listens on a port it was given. The constructor waits
// until it accepts connections and throws (with its output) when it does not;
// the destructor ends it with SIGTERM, then SIGKILL. The program dies with
// the test process where setpriv can arrange that.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, std::uint16_t port, const std::filesystem::path& log,
              std::chrono::milliseconds timeout = kPatience);
  ~PeerProcess();
  PeerProcess(PeerProcess&&) = default;
  PeerProcess& operator=(PeerProcess&&) = default;
  std::uint16_t port() const { return port_; }
  // Everything the peer has written so far.
  std::string log() const { return read_file(log_); }

 private:
  Child child_;
  std::uint16_t port_ = 0;
  std::filesystem::path log_;
};

// A fixture program that picks its own port and prints "READY <port>" once it
// serves. The constructor waits for that line and throws (with the output)
// when it does not come. `prefix` runs it elsewhere (e.g. nsenter ...); the
// output goes to `log`, or to a file of the process's own when that is empty.
class ReadyProcess {
 public:
  explicit ReadyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& prefix = {},
                        const std::filesystem::path& log = {},
                        std::chrono::milliseconds timeout = kPatience);
  std::uint16_t port() const { return port_; }
  std::string output() const { return read_file(log_); }
  // The output lines that begin with `prefix`.
  std::vector<std::string> lines(std::string_view prefix) const;

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::filesystem::path log_;
  Child child_;
  std::uint16_t port_ = 0;
};

// The Python interpreter the fixtures run with.
std::string python();
// A fixture script: tests/fixtures/<area>/<name>.
std::filesystem::path fixture_script(std::string_view area, std::string_view name);

// The peers by kind, on a free port of 127.0.0.1, with their configuration
// and output in `dir`.
PeerProcess start_ss_server(const std::filesystem::path& dir, const std::string& password,
                            const std::string& cipher, bool verbose = false);
// With a password when `user` is not empty.
PeerProcess start_microsocks(const std::filesystem::path& dir, const std::string& user = "",
                             const std::string& password = "");
// SOCKS4 and SOCKS5 without authentication for clients on 127.0.0.0/8.
// `socks_rule` holds the lines of the socks pass rule besides its addresses.
PeerProcess start_danted(const std::filesystem::path& dir,
                         const std::vector<std::string>& socks_rule = {"protocol: tcp"});
// An HTTP proxy asking for Basic credentials.
PeerProcess start_tinyproxy(const std::filesystem::path& dir, const std::string& user, const std::string& password,
                            int max_clients = 50, const std::string& log_level = "Critical");
// The own SOCKS4a server (tests/fixtures/upstream/socks4a_server.py).
PeerProcess start_socks4a_fixture(const std::filesystem::path& dir, const std::vector<std::string>& extra = {});

}  // namespace pelko::testing
