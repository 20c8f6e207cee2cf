/*
 * Builds the python fixture processes, throw-away certificates and loopback settings that the
 * direct exit's tests share, and runs their coroutines to the end. dns_fixture and doh_fixture
 * turn their arguments into a command line for Fixture, which may start it behind a prefix such as
 * nsenter. doh_fixture takes its certificate paths from a Certs built beforehand. reset_state
 * installs the given settings, then empties the answer cache and dial back-off, so a test calls it
 * before resolving or connecting.
 */
#include "direct_fixtures.hpp"

#include <unistd.h>

#include <exception>
#include <sstream>
#include <stdexcept>

#include "common/error.hpp"
#include "direct_exit/backoff.hpp"
#include "direct_exit/dns_message.hpp"
#include "support/coro.hpp"

namespace pelko::direct_exit::test {

Fixture dns_fixture(const std::string& mode, const std::vector<std::string>& extra,
                    const std::vector<std::string>& prefix, const std::string& bind, std::uint16_t port) {
  // The script's own flags come first and `extra` is appended after --port, so --record or
  // --default arguments end the command line.
  std::vector<std::string> args = {python(), fixture_script("dns_server.py").string(), "--mode", mode, "--bind", bind,
                                   "--port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  return Fixture(args, prefix);
}

Certs::Certs(const std::string& name) {
  // The script writes the CA and both certificate pairs into this object's temporary directory; a
  // nonzero exit throws with the script's stderr, so a Certs never holds paths to files that were
  // not made.
  auto r = testing::run_process({"sh", fixture_script("make_certs.sh").string(), dir.path().string(), name});
  if (r.exit_code != 0) throw std::runtime_error("make_certs.sh failed: " + r.err);
  ca = dir.path() / "ca.pem";
  server_cert = dir.path() / "server.pem";
  server_key = dir.path() / "server.key";
  other_cert = dir.path() / "other.pem";
  other_key = dir.path() / "other.key";
}

Fixture doh_fixture(const Certs& certs, const std::string& mode, const std::string& records, bool wrong_name,
                    const std::vector<std::string>& prefix, const std::string& bind, std::uint16_t port) {
  // With wrong_name set, the server presents the other pair, made for a different name than the
  // one Certs was built for.
  return Fixture({python(), fixture_script("doh_server.py").string(), "--mode", mode, "--records", records, "--cert",
                  (wrong_name ? certs.other_cert : certs.server_cert).string(), "--key",
                  (wrong_name ? certs.other_key : certs.server_key).string(), "--bind", bind, "--port",
                  std::to_string(port)},
                 prefix);
}

DirectExitSettings loopback_settings() {
  DirectExitSettings s;
  s.doh_server_name = "doh.test";
  s.system_resolver = false;
  s.adapter = "pelko-none0";  // no such interface: no adapter
  s.timeouts.connect_total = std::chrono::milliseconds(3000);
  // A 1500 ms attempt fits twice into the 3000 ms total.
  s.timeouts.connect_attempt = std::chrono::milliseconds(1500);
  s.timeouts.udp_dns = std::chrono::milliseconds(300);
  // Long enough for a TLS exchange with a sanitizer build on a loaded
  // machine; tests that wait for a hanging DoH server set their own.
  s.timeouts.doh = std::chrono::milliseconds(10000);
  return s;
}

ServerAddr loopback_server(std::uint16_t port) { return ServerAddr{{127, 0, 0, 1}, port}; }

void run(std::function<boost::asio::awaitable<void>()> body) { testing::run_co_to_end(body()); }

// Only pelko::Error is turned into text; any other exception passes on to the caller, and a body
// that finishes without throwing yields "".
std::string error_of(std::function<boost::asio::awaitable<void>()> body) {
  try {
    run(std::move(body));
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

// `s` arrives by value and is moved into the process-wide settings; the default gives the loopback
// set.
void reset_state(DirectExitSettings s) {
  set_settings_for_tests(std::move(s));
  dns_cache_clear();
  clear_direct_dial_backoff();
  // Any snapshot taken under earlier settings is stale from now on.
  advance_clock_for_tests(std::chrono::seconds(6));
}

}  // namespace pelko::direct_exit::test
