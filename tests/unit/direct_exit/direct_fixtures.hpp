#pragma once
// Shared helpers of the direct exit's tests: the python fixtures (UDP DNS,
// DNS over HTTPS, a peer-address echo), a throw-away CA, log capture, and
// running coroutines to completion.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "direct_exit/settings.hpp"
#include "support/test_support.hpp"

namespace pelko::direct_exit::test {

// The python interpreter that has dnslib.
std::string python();
std::filesystem::path fixture_script(std::string_view name);

// A fixture process whose output goes to a file; the constructor waits for
// its "READY <port>" line. `prefix` runs it elsewhere (e.g. nsenter ...).
class Fixture {
 public:
  Fixture(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {});
  std::uint16_t port() const { return port_; }
  std::string output() const;
  // Output lines that begin with `prefix`.
  std::vector<std::string> lines(std::string_view prefix) const;

 private:
  testing::TempDir dir_;
  std::filesystem::path log_;
  testing::Child child_;
  std::uint16_t port_ = 0;
};

// The UDP DNS fixture: mode and --record/--default arguments as the script takes them.
Fixture dns_fixture(const std::string& mode, const std::vector<std::string>& extra = {},
                    const std::vector<std::string>& prefix = {}, const std::string& bind = "127.0.0.1",
                    std::uint16_t port = 0);

// A throw-away CA and two server certificates (for `name` and for other.invalid).
struct Certs {
  explicit Certs(const std::string& name);
  testing::TempDir dir;
  std::filesystem::path ca, server_cert, server_key, other_cert, other_key;
};

Fixture doh_fixture(const Certs& certs, const std::string& mode, const std::string& records = "",
                    bool wrong_name = false, const std::vector<std::string>& prefix = {},
                    const std::string& bind = "127.0.0.1", std::uint16_t port = 0);

// Settings that keep everything on loopback: no resolvers, no DoH, no system
// resolver, no adapter (an interface name that does not exist), short deadlines.
DirectExitSettings loopback_settings();
ServerAddr loopback_server(std::uint16_t port);

// Collects the records the logger writes (direct exit at debug level).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> records() const;
  // Records that contain `text`.
  std::vector<std::string> matching(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

// Runs a coroutine to its end on a fresh io_context; rethrows its failure.
void run(std::function<boost::asio::awaitable<void>()> body);

// The text of the pelko::Error the body throws ("" when it throws none).
std::string error_of(std::function<boost::asio::awaitable<void>()> body);

// Resets the direct exit's process-wide state: settings, answer cache, dial
// back-off, and a stale adapter snapshot.
void reset_state(DirectExitSettings s = loopback_settings());

}  // namespace pelko::direct_exit::test
