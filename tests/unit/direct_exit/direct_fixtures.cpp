#include "direct_fixtures.hpp"

#include <unistd.h>

#include <exception>
#include <sstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "direct_exit/backoff.hpp"
#include "direct_exit/dns_message.hpp"

namespace pelko::direct_exit::test {

std::string python() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

std::filesystem::path fixture_script(std::string_view name) {
  return testing::source_dir() / "tests" / "fixtures" / "direct_exit" / std::string(name);
}

Fixture::Fixture(const std::vector<std::string>& args, const std::vector<std::string>& prefix)
    : log_(dir_.path() / "output.log") {
  std::vector<std::string> argv = prefix;
  // The fixture dies with the test process, also when the test crashes.
  if (testing::have_program("setpriv")) argv.insert(argv.end(), {"setpriv", "--pdeathsig", "KILL", "--"});
  argv.push_back(python());
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = testing::Child(argv, {}, log_);
  bool ready = testing::eventually(
      [&] {
        auto found = lines("READY ");
        if (found.empty()) return !child_.running();
        port_ = static_cast<std::uint16_t>(std::stoi(found.front().substr(6)));
        return true;
      },
      std::chrono::seconds(15));
  if (!ready || port_ == 0) {
    throw std::runtime_error("fixture " + args.front() + " did not start: " + output());
  }
}

std::string Fixture::output() const { return testing::read_file(log_); }

std::vector<std::string> Fixture::lines(std::string_view prefix) const {
  std::vector<std::string> out;
  std::istringstream in(output());
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

Fixture dns_fixture(const std::string& mode, const std::vector<std::string>& extra,
                    const std::vector<std::string>& prefix, const std::string& bind, std::uint16_t port) {
  std::vector<std::string> args = {fixture_script("dns_server.py").string(), "--mode", mode, "--bind", bind,
                                   "--port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  return Fixture(args, prefix);
}

Certs::Certs(const std::string& name) {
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
  return Fixture({fixture_script("doh_server.py").string(), "--mode", mode, "--records", records, "--cert",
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
  s.timeouts.connect_attempt = std::chrono::milliseconds(1500);
  s.timeouts.udp_dns = std::chrono::milliseconds(300);
  s.timeouts.doh = std::chrono::milliseconds(1500);
  return s;
}

ServerAddr loopback_server(std::uint16_t port) { return ServerAddr{{127, 0, 0, 1}, port}; }

LogCapture::LogCapture() {
  log::init("vivivarirera_rav::direct_exit=debug", log::Style::Never);
  log::set_sink_for_tests([this](std::string_view record) {
    std::lock_guard lock(mutex_);
    records_.emplace_back(record);
  });
}

LogCapture::~LogCapture() {
  log::set_sink_for_tests(nullptr);
  log::init("", log::Style::Never);
}

std::vector<std::string> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::matching(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& r : records()) {
    if (r.find(text) != std::string::npos) out.push_back(r);
  }
  return out;
}

void run(std::function<boost::asio::awaitable<void>()> body) {
  boost::asio::io_context ctx;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, body(), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

std::string error_of(std::function<boost::asio::awaitable<void>()> body) {
  try {
    run(std::move(body));
  } catch (const Error& e) {
    return e.text();
  }
  return "";
}

void reset_state(DirectExitSettings s) {
  set_settings_for_tests(std::move(s));
  dns_cache_clear();
  clear_direct_dial_backoff();
  // Any snapshot taken under earlier settings is stale from now on.
  advance_clock_for_tests(std::chrono::seconds(6));
}

}  // namespace pelko::direct_exit::test
