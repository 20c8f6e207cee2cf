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
#include "support/log_capture.hpp"
#include "support/peers.hpp"
#include "support/test_support.hpp"

namespace pelko::direct_exit::test {

// The python interpreter (it has dnslib) and the fixtures of the direct exit.
using testing::python;
inline std::filesystem::path fixture_script(std::string_view name) {
  return testing::fixture_script("direct_exit", name);
}

// A fixture process (python(), the script and its arguments) whose output
// goes to a file; the constructor waits for its "READY <port>" line.
// `prefix` runs it elsewhere (e.g. nsenter ...).
using Fixture = testing::ReadyProcess;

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
class LogCapture : public testing::LogCapture {
 public:
  LogCapture() : testing::LogCapture("vivivarirera_rav::direct_exit=debug") {}
};

// Runs a coroutine to its end on a fresh io_context; rethrows its failure.
void run(std::function<boost::asio::awaitable<void>()> body);

// The text of the pelko::Error the body throws ("" when it throws none).
std::string error_of(std::function<boost::asio::awaitable<void>()> body);

// Resets the direct exit's process-wide state: settings, answer cache, dial
// back-off, and a stale adapter snapshot.
void reset_state(DirectExitSettings s = loopback_settings());

}  // namespace pelko::direct_exit::test
