// A real headless Chromium browsing through workers started by the built
// binary: an HTTP and a SOCKS5 worker going DIRECT, an HTTP worker going
// through a loopback tinyproxy and a SOCKS5 worker through microsocks. The site (origin.py beside this file) serves
// a page over HTTP that pulls sub-resources over HTTP and HTTPS, follows a
// 302 and an http -> https redirect, and echoes messages over ws and wss; the
// page writes what it saw into its DOM, read here through the DevTools
// protocol. Chromium is claimed in the worker's record the way the host
// application does it; once Chromium is closed the worker must end itself,
// remove its record and leave its statistics.
//
// Chromium talks to outside hosts on its own, so this process moves into a
// network namespace of its own (made in main, with only `lo`) before anything
// starts; without root the tests are skipped. The site's certificate comes
// from a throw-away CA that Chromium trusts by its public key hash. The
// DIRECT workers reach the site as origin.test, a name only the workers can
// resolve (through a loopback DNS fixture), so a page that loads proves the
// traffic went through the worker. The upstream peers cannot resolve that
// name, so those cases use 127.0.0.1, which Chromium would not proxy without
// `<-loopback>`; the worker's statistics show that it was proxied.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/peers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/worker.hpp"
#include "traffic/traffic_stats.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string g_skip_reason;  // empty: this process has its own namespace

const char* kSiteName = "origin.test";
const char* kChromium = "/usr/bin/chromium";

// The checks the page reports, each "ok" or what went wrong.
const std::vector<std::string> kPageChecks = {
    "stylesheet", "script", "image-1", "image-2", "image-3", "image-https", "blob",
    "redirect-302-fetch", "redirect-302-image", "redirect-https-frame", "ws", "wss"};

// ---------------------------------------------------------------------------
// The DevTools protocol over Chromium's browser-level WebSocket on loopback.

class DevTools {
 public:
  DevTools(std::uint16_t port, const std::string& path) : ws_(io_) {
    auto& sock = ws_.next_layer();
    sock.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    // Blocking calls that give up instead of hanging on a stuck browser.
    testing::set_socket_timeouts(static_cast<int>(sock.native_handle()), testing::kPatience);
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }

  // One command; its result, or nullopt when Chromium answers with an error
  // (kept in log(), with the events that arrive meanwhile).
  std::optional<Json> call(const std::string& method, const Json& params = Json::object(),
                           const std::string& session = "") {
    const int id = next_id_++;
    Json command = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) command["sessionId"] = session;
    ws_.text(true);
    ws_.write(boost::asio::buffer(command.dump()));
    for (;;) {
      boost::beast::flat_buffer buffer;
      ws_.read(buffer);
      Json message = Json::parse(boost::beast::buffers_to_string(buffer.data()));
      if (message.value("id", 0) != id) {
        keep_event(message);
        continue;
      }
      if (message.contains("error")) {
        log_.push_back(method + " failed: " + message["error"].dump());
        return std::nullopt;
      }
      return message.value("result", Json::object());
    }
  }

  // Failed commands and what the pages logged (network errors and the like).
  const std::vector<std::string>& log() const { return log_; }

 private:
  void keep_event(const Json& message) {
    const std::string method = message.value("method", "");
    if (method == "Log.entryAdded") {
      const auto& entry = message["params"]["entry"];
      log_.push_back(entry.value("level", "") + ": " + entry.value("text", "") + " (" + entry.value("url", "") + ")");
    } else if (method == "Runtime.exceptionThrown") {
      log_.push_back("exception: " + message["params"]["exceptionDetails"].dump());
    }
  }

  boost::asio::io_context io_;
  websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int next_id_ = 1;
  std::vector<std::string> log_;
};

// A headless Chromium in a process group of its own, with a fresh profile
// and home below `dir`, showing `url` through `proxy`.
class Chromium {
 public:
  Chromium(const fs::path& dir, const std::string& proxy, const std::string& spki, const std::string& url)
      : profile_(dir / "profile"), output_(dir / "chromium.log") {
    fs::create_directories(dir / "home");
    testing::RunOptions options;
    options.env = {{"HOME", (dir / "home").string()},
                   {"XDG_CONFIG_HOME", (dir / "home" / ".config").string()},
                   {"XDG_CACHE_HOME", (dir / "home" / ".cache").string()},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"}) {
      options.env[name] = std::nullopt;
    }
    // setsid execs in place: the pid stays Chromium's own.
    child_ = testing::Child({"setsid", kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                             "--no-first-run", "--disable-background-networking", "--disable-component-update",
                             "--disable-sync", "--disable-default-apps", "--password-store=basic",
                             "--user-data-dir=" + profile_.string(), "--remote-debugging-port=0",
                             "--proxy-server=" + proxy, "--proxy-bypass-list=<-loopback>",
                             "--ignore-certificate-errors-spki-list=" + spki, url},
                            options, output_);
  }
  ~Chromium() {
    // Whatever is left of it (renderers, zygotes) goes with its group.
    ::kill(-child_.pid(), SIGKILL);
  }

  pid_t pid() const { return child_.pid(); }
  std::string output() const { return testing::read_file(output_); }

  // Connects once Chromium has written its DevTools port into the profile.
  DevTools& devtools() {
    if (devtools_) return *devtools_;
    std::string port_file;
    if (!testing::eventually(
            [&] {
              port_file = testing::read_file(profile_ / "DevToolsActivePort");
              return port_file.find('\n') != std::string::npos || !child_.running();
            },
            testing::kPatience) ||
        port_file.find('\n') == std::string::npos) {
      throw std::runtime_error("Chromium opened no DevTools port: " + output());
    }
    std::istringstream lines(port_file);
    int port = 0;
    std::string path;
    lines >> port >> path;
    devtools_.emplace(static_cast<std::uint16_t>(port), path);
    return *devtools_;
  }

  // A session on the page target (the page given on the command line).
  std::string page_session() {
    auto& dt = devtools();
    std::string target;
    testing::eventually(
        [&] {
          auto targets = dt.call("Target.getTargets");
          if (!targets) return false;
          for (const auto& t : (*targets)["targetInfos"]) {
            if (t.value("type", "") == "page") target = t.value("targetId", "");
          }
          return !target.empty();
        },
        testing::kPatience);
    if (target.empty()) throw std::runtime_error("Chromium shows no page");
    auto attached = dt.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    if (!attached) throw std::runtime_error("cannot attach to the page");
    std::string session = (*attached)["sessionId"];
    dt.call("Log.enable", Json::object(), session);
    dt.call("Runtime.enable", Json::object(), session);
    return session;
  }

  // The page's own report once every check has reported (or what there is
  // after the patience has run out): {"done": bool, "url": ..., "results": {...}}.
  Json page_report() {
    const std::string session = page_session();
    const std::string expression = R"((() => {
      const r = document.getElementById("results");
      return JSON.stringify({done: !!r && r.dataset.done === "1", url: location.href,
                             results: r ? JSON.parse(r.textContent) : {}});
    })())";
    Json report = {{"done", false}};
    testing::eventually(
        [&] {
          auto value = devtools().call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}},
                                       session);
          if (!value || !(*value)["result"].contains("value")) return false;
          report = Json::parse((*value)["result"]["value"].get<std::string>());
          return report["done"].get<bool>();
        },
        testing::kPatience);
    return report;
  }

  // Browser.close, the way a user closes the window; true once it has exited.
  bool close() {
    try {
      devtools().call("Browser.close");
    } catch (const std::exception&) {
      // The connection may end before the answer comes.
    }
    return child_.wait(testing::kPatience).has_value();
  }

 private:
  fs::path profile_;
  fs::path output_;
  testing::Child child_;
  std::optional<DevTools> devtools_;
};

// ---------------------------------------------------------------------------
// The host application's claim on a worker.

// A process's start time as the host application records it: whole seconds
// since the Unix epoch (boot time plus the start in clock ticks).
std::uint64_t start_time_secs(pid_t pid) {
  std::uint64_t boot = 0;
  std::istringstream stat(testing::read_file("/proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    if (line.starts_with("btime ")) boot = std::stoull(line.substr(6));
  }
  const std::string own = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(own.substr(own.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return boot + std::stoull(field) / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
}

// Writes the browser's pid and start time into the worker's record: under
// the records lock, the record read and written back whole through a
// temporary file and a rename.
void claim_worker(const fs::path& cache, const std::string& id, pid_t browser) {
  const fs::path dir = cache / "proxy_workers";
  testing::Fd lock(::open((dir / ".records.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(lock.get(), 0);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  const fs::path record = dir / (id + ".json");
  Json config = Json::parse(testing::read_file(record));
  config["browser_pid"] = browser;
  config["browser_pid_start_time"] = start_time_secs(browser);
  const fs::path temporary = dir / (id + ".json.claim");
  testing::write_file(temporary, config.dump(2));
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(temporary, record);
}

// ---------------------------------------------------------------------------

enum class Upstream { Direct, Microsocks, Tinyproxy };

struct Road {
  std::string name;
  std::string local_protocol;  // http or socks5
  Upstream upstream = Upstream::Direct;
  std::string site_host;  // how the page names the site
};

std::string road_name(const ::testing::TestParamInfo<Road>& info) { return info.param.name; }
void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

class BrowserE2e : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    cache_ = tmp_.path() / "cache";
  }
  void TearDown() override {
    if (worker_pid_ && testing::process_alive(worker_pid_)) ::kill(static_cast<pid_t>(worker_pid_), SIGKILL);
  }

  testing::TempDir tmp_;
  fs::path cache_;
  std::uint32_t worker_pid_ = 0;
};

TEST_P(BrowserE2e, PageLoadsAndTheWorkerEndsWithTheBrowser) {
  const Road& road = GetParam();
  testing::ReadyProcess site({testing::python(), (testing::source_dir() / "tests/e2e/browser/origin.py").string(),
                              "--certs", (tmp_.path() / "certs").string(), "--name", kSiteName},
                             {}, tmp_.path() / "site.log");
  auto spki = site.lines("SPKI ");
  auto https = site.lines("HTTPS ");
  ASSERT_EQ(spki.size(), 1u) << site.output();
  ASSERT_EQ(https.size(), 1u) << site.output();
  testing::ReadyProcess dns({testing::python(), testing::fixture_script("socks5_local", "peers.py").string(), "dns",
                             "--record", std::string(kSiteName) + "=127.0.0.1"},
                            {}, tmp_.path() / "dns.log");

  std::vector<std::string> args = {"--local-protocol", road.local_protocol, "--profile-id", "browser-" + road.name};
  testing::EnvMap env = {{"PELKO_PROXY_WATCHDOG_INTERVAL_MS", "200"},
                         {"PELKO_PROXY_DNS_SERVERS", "127.0.0.1:" + std::to_string(dns.port())}};
  std::optional<testing::PeerProcess> upstream;
  if (road.upstream != Upstream::Direct) {
    const bool socks = road.upstream == Upstream::Microsocks;
    upstream.emplace(socks ? testing::start_microsocks(tmp_.path(), "browser", "pw-browser")
                           : testing::start_tinyproxy(tmp_.path(), "browser", "pw-browser", 50, "Connect"));
    args.insert(args.end(), {"--host", "127.0.0.1", "--proxy-port", std::to_string(upstream->port()), "--type",
                             socks ? "socks5" : "http"});
    env["PELKO_PROXY_USERNAME"] = "browser";
    env["PELKO_PROXY_PASSWORD"] = "pw-browser";
  }
  auto worker = testing::start_worker(args, testing::worker_options(cache_, tmp_.path(), env), cache_, tmp_.path());
  worker_pid_ = worker.pid;
  const fs::path record = cache_ / "proxy_workers" / (worker.id + ".json");

  const std::string page = "http://" + road.site_host + ":" + std::to_string(site.port()) + "/page";
  Chromium chromium(tmp_.path() / "chromium", road.local_protocol + "://127.0.0.1:" + std::to_string(worker.port),
                    spki.front().substr(5), page);
  ASSERT_NO_FATAL_FAILURE(claim_worker(cache_, worker.id, chromium.pid()));

  const Json report = chromium.page_report();
  std::string diagnostics = "page " + report.dump() + "\nbrowser log:\n";
  for (const auto& line : chromium.devtools().log()) diagnostics += "  " + line + "\n";
  diagnostics += "site:\n" + site.output() + "worker:\n" + testing::read_file(worker.log);
  ASSERT_TRUE(report["done"].get<bool>()) << diagnostics;
  EXPECT_EQ(report["url"], page) << diagnostics;
  for (const auto& name : kPageChecks) EXPECT_EQ(report["results"].value(name, "missing"), "ok") << name;
  if (HasFailure()) ADD_FAILURE() << diagnostics;

  // Claimed by a live browser, the worker stays.
  EXPECT_TRUE(testing::process_alive(worker.pid));
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(Json::parse(testing::read_file(record))["browser_pid"], chromium.pid());

  ASSERT_TRUE(chromium.close()) << chromium.output();
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(worker.pid); }, testing::kPatience))
      << testing::read_file(worker.log);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_NE(testing::read_file(worker.log).find("Browser PID " + std::to_string(chromium.pid()) + " for config " +
                                                worker.id + " is gone; worker exiting"),
            std::string::npos)
      << testing::read_file(worker.log);

  // The page's bytes went through the worker: its statistics, flushed as it
  // ended, hold the site with at least the 1 MiB download.
  auto stats = traffic::load_traffic_stats(cache_ / "traffic_stats", "browser-" + road.name);
  ASSERT_TRUE(stats);
  auto site_stats = stats->domains.find(road.site_host);
  ASSERT_NE(site_stats, stats->domains.end()) << "no statistics for " << road.site_host;
  EXPECT_GT(site_stats->second.request_count, 0u);
  EXPECT_GT(site_stats->second.bytes_received, 1u << 20);
  // And through the upstream, where its log tells (tinyproxy's does).
  if (road.upstream == Upstream::Tinyproxy) {
    for (std::uint16_t port : {site.port(), static_cast<std::uint16_t>(std::stoi(https.front().substr(6)))}) {
      EXPECT_NE(upstream->log().find("127.0.0.1:" + std::to_string(port) + " HTTP/1.1"), std::string::npos)
          << port << "\n" << upstream->log();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, BrowserE2e,
                         ::testing::Values(Road{"HttpDirect", "http", Upstream::Direct, kSiteName},
                                           Road{"Socks5Direct", "socks5", Upstream::Direct, kSiteName},
                                           Road{"HttpViaTinyproxy", "http", Upstream::Tinyproxy, "127.0.0.1"},
                                           Road{"Socks5ViaMicrosocks", "socks5", Upstream::Microsocks, "127.0.0.1"}),
                         road_name);

}  // namespace
}  // namespace pelko

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread or child starts: a network namespace of this process's
  // own with only a loopback interface, so that Chromium reaches nothing else.
  std::string& skip = pelko::g_skip_reason;
  skip = pelko::testing::enter_own_network_namespace();
  if (skip.empty()) {
    // Only "lo" may be listed.
    std::istringstream devices(pelko::testing::read_file("/proc/self/net/dev"));
    std::string line;
    for (int n = 0; std::getline(devices, line); ++n) {
      if (n >= 2 && line.find("lo:") == std::string::npos) skip = "the namespace has an interface besides lo: " + line;
    }
    for (const char* tool : {pelko::kChromium, "setsid", "microsocks", "tinyproxy", "openssl"}) {
      if (skip.empty() && !pelko::testing::have_program(tool)) skip = std::string(tool) + " is not installed";
    }
  }
  return RUN_ALL_TESTS();
}
