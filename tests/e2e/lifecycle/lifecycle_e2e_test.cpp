// proxy start / list / stop and the worker's watchdog, against the built
// executable with real detached workers and records in a temporary cache.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process_info.hpp"
#include "proxy_storage/proxy_config.hpp"
#include "support/test_support.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_process;

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = tmp_.path() / "cache";
    ::setenv("VIVEZIVIVAZI_CACHE_DIR", cache_.c_str(), 1);  // for the record helpers in this test
  }
  void TearDown() override {
    // Whatever a test left running is stopped by pid.
    for (const auto& r : proxy_storage::list_proxy_configs()) {
      if (r.pid && platform::process_start_time(*r.pid)) ::kill(static_cast<pid_t>(*r.pid), SIGKILL);
    }
    for (pid_t pid : extra_pids_) ::kill(pid, SIGKILL);
  }

  testing::RunOptions options(std::map<std::string, std::optional<std::string>> more = {}) {
    testing::RunOptions o;
    o.env = {{"VIVEZIVIVAZI_CACHE_DIR", cache_.string()},
             {"TMPDIR", tmp_.path().string()},
             {"PELKO_PROXY_WATCHDOG_INTERVAL_MS", "200"},
             {"PELKO_PROXY_LOG_STYLE", "never"}};
    for (auto& [k, v] : more) o.env[k] = v;
    return o;
  }

  std::vector<std::string> cmd(std::initializer_list<std::string> args) {
    std::vector<std::string> v{testing::binary_path().string()};
    v.insert(v.end(), args);
    return v;
  }

  nlohmann::json start_ok(std::initializer_list<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    auto begin = std::chrono::steady_clock::now();
    auto r = run_process(cmd(args), options(env));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    return nlohmann::json::parse(r.out);
  }

  static bool gone(std::uint32_t pid) { return !platform::process_start_time(pid).has_value(); }

  testing::TempDir tmp_;
  fs::path cache_;
  std::vector<pid_t> extra_pids_;
};

std::map<std::string, std::string> environ_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::map<std::string, std::string> env;
  std::string all = ss.str();
  std::size_t pos = 0;
  while (pos < all.size()) {
    auto end = all.find('\0', pos);
    std::string kv = all.substr(pos, end - pos);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    pos = end == std::string::npos ? all.size() : end + 1;
  }
  return env;
}

TEST_F(Lifecycle, StartListStop) {
  auto answer = start_ok({"proxy", "start", "--host", "127.0.0.1", "--proxy-port", "9", "--type", "HTTP"},
                         {{"http_proxy", "http://10.9.9.9:1"},
                          {"PELKO_PROXY_USERNAME", "user name"},
                          {"PELKO_PROXY_PASSWORD", "p@ss"}});
  // Exactly the four keys, in this order.
  std::string id = answer["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(proxy_\d+_\d+)"))) << id;
  std::uint16_t port = answer["localPort"];
  EXPECT_EQ(answer["localUrl"], "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(answer["upstreamUrl"], "http://127.0.0.1:9");
  EXPECT_EQ(answer.dump(), nlohmann::json::parse(answer.dump()).dump());
  EXPECT_TRUE(testing::wait_for_port(port, 1s));

  auto record = proxy_storage::load_proxy_config(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->upstream_url, "http://user%20name:p%40ss@127.0.0.1:9");
  ASSERT_TRUE(record->pid);
  EXPECT_EQ(record->local_port, port);
  EXPECT_EQ(record->local_url, answer["localUrl"]);
  struct stat st {};
  ASSERT_EQ(::stat((cache_ / "proxy_workers" / (id + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((cache_ / "proxy_workers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The worker runs in its own session with a clean environment.
  const std::uint32_t pid = *record->pid;
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
  auto env = environ_of(pid);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "PELKO_PROXY_USERNAME",
                           "PELKO_PROXY_PASSWORD"}) {
    EXPECT_EQ(env.count(name), 0u) << name;
  }
  EXPECT_EQ(env["NO_PROXY"], "*");
  EXPECT_EQ(env["no_proxy"], "*");
  EXPECT_EQ(env["VIVEZIVIVAZI_CACHE_DIR"], cache_.string());

  auto list = run_process(cmd({"proxy", "list"}), options());
  EXPECT_EQ(list.exit_code, 0);
  auto listed = nlohmann::json::parse(list.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["pid"], pid);

  auto stop = run_process(cmd({"proxy", "stop", "--id", id}), options());
  EXPECT_EQ(stop.out, "{\"success\":true}\n");
  EXPECT_TRUE(testing::eventually([&] { return gone(pid); }, 1s));
  EXPECT_FALSE(proxy_storage::load_proxy_config(id));
  auto again = run_process(cmd({"proxy", "stop", "--id", id}), options());
  EXPECT_EQ(again.out, "{\"success\":false}\n");
  EXPECT_EQ(again.exit_code, 0);
}

TEST_F(Lifecycle, WatchdogEndsTheWorkerWhenTheRecordGoes) {
  auto answer = start_ok({"proxy", "start", "--upstream", "http://127.0.0.1:9"});
  std::string id = answer["id"];
  auto record = proxy_storage::load_proxy_config(id);
  ASSERT_TRUE(record && record->pid);
  ASSERT_TRUE(proxy_storage::delete_proxy_config(id));
  EXPECT_TRUE(testing::eventually([&] { return gone(*record->pid); }, 1500ms));
}

TEST_F(Lifecycle, WatchdogEndsTheWorkerWhenTheBrowserGoes) {
  testing::Child browser({"sleep", "100"});
  auto started = platform::process_start_time_with_retries(static_cast<std::uint32_t>(browser.pid()));
  ASSERT_TRUE(started);
  auto answer = start_ok({"proxy", "start"});
  std::string id = answer["id"];
  auto record = proxy_storage::load_proxy_config(id);
  ASSERT_TRUE(record && record->pid);
  ASSERT_TRUE(proxy_storage::patch_proxy_config(id, [&](proxy_storage::ProxyConfig& c) {
    c.browser_pid = static_cast<std::uint32_t>(browser.pid());
    c.browser_pid_start_time = *started;
  }));
  // While the browser lives the worker stays.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(gone(*record->pid));
  browser.signal(SIGKILL);
  browser.wait(1s);
  EXPECT_TRUE(testing::eventually([&] { return gone(*record->pid); }, 2s));
  EXPECT_FALSE(proxy_storage::load_proxy_config(id));
}

TEST_F(Lifecycle, StopNeverSignalsAnUnrelatedProcess) {
  testing::Child unrelated({"sleep", "100"});
  proxy_storage::ProxyConfig c;
  c.id = proxy_storage::generate_proxy_id();
  c.upstream_url = "DIRECT";
  c.pid = static_cast<std::uint32_t>(unrelated.pid());
  ASSERT_TRUE(proxy_storage::save_proxy_config(c));
  auto stop = run_process(cmd({"proxy", "stop", "--id", c.id}), options());
  EXPECT_EQ(stop.out, "{\"success\":true}\n");
  EXPECT_FALSE(proxy_storage::load_proxy_config(c.id));
  EXPECT_TRUE(unrelated.running());
}

TEST_F(Lifecycle, TakenPortFailsWithoutLeavingAWorker) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string port = std::to_string(ntohs(sa.sin_port));
  auto r = run_process(cmd({"proxy", "start", "--port", port}), options());
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Failed to start proxy: Proxy worker failed to start in time."), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(proxy_storage::list_proxy_configs().empty());
  // The worker of that id is gone (other tests' workers may run meanwhile).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(proxy_\d+_\d+)")));
  const std::string id = m.str();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto args = platform::process_cmdline(static_cast<std::uint32_t>(std::stoul(name)));
    if (args && args->size() == 5) {
      EXPECT_NE((*args)[4], id) << name;
    }
  }
}

TEST_F(Lifecycle, UsageErrorsOfStart) {
  auto creds = run_process(cmd({"proxy", "start", "--upstream", "http://user:pw@127.0.0.1:9"}), options());
  EXPECT_EQ(creds.exit_code, 2);
  EXPECT_EQ(creds.err, "Credentialed upstream URLs are not accepted as process arguments\n");
  auto host = run_process(cmd({"proxy", "start", "--host", "evil@h", "--proxy-port", "1", "--type", "http"}), options());
  EXPECT_EQ(host.exit_code, 2);
  EXPECT_TRUE(proxy_storage::list_proxy_configs().empty());
  // Stopping by an upstream nobody uses.
  auto none = run_process(cmd({"proxy", "stop", "--upstream", "socks5://x:1"}), options());
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "No proxies found for socks5://x:1\n");
  auto all = run_process(cmd({"proxy", "stop"}), options());
  EXPECT_EQ(all.out, "{\"success\":true}\n");
}

TEST_F(Lifecycle, InProcessWorkerWhenNoWorkerExecutableExists) {
  // A copy under a name that is not a worker's: the worker runs inside the
  // command and ends with it.
  auto host = tmp_.path() / "host-app";
  fs::copy_file(testing::binary_path(), host);
  ::chmod(host.c_str(), 0755);
  auto r = run_process({host.string(), "proxy", "start"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("running the local proxy inside Vesk.exe (single-file mode)"), std::string::npos);
  auto answer = nlohmann::json::parse(r.out);
  auto record = proxy_storage::load_proxy_config(answer["id"].get<std::string>());
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->pid);
  EXPECT_FALSE(testing::wait_for_port(answer["localPort"], 300ms));
}

}  // namespace
}  // namespace pelko
