// proxy start / list / stop and the worker's watchdog, against the built
// executable with real detached workers and records in a temporary cache.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <unicode/uvernum.h>

#include "common/unique_fd.hpp"
#include "platform/file_lock.hpp"
#include "platform/process_info.hpp"
#include "platform/target_triple.hpp"
#include "proxy_storage/proxy_config.hpp"
#include "support/peers.hpp"
#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/worker.hpp"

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
             {"PELKO_PROXY_VERSION_CHECK_MS", "60000"},
             {"PELKO_PROXY_LIBRARY_CHECK_MS", "60000"},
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
    auto r = run_process(cmd(args), options(env));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    last_answer_ = r.out;
    return nlohmann::json::parse(r.out);
  }

  // The keys of the last answer, in the order its text has them.
  std::vector<std::string> answer_keys() const {
    const auto answer = nlohmann::ordered_json::parse(last_answer_);
    std::vector<std::string> keys;
    for (const auto& item : answer.items()) keys.push_back(item.key());
    return keys;
  }

  static bool gone(std::uint32_t pid) { return !platform::process_start_time(pid).has_value(); }

  // `proxy start` run by `host`, with a worker stand-in found by name beside
  // it: a script that runs `version` for --version (then exits 0), `check`
  // for --check-libraries and `worker` for the worker's run (proxy-worker),
  // and runs the real program for everything else (for --check-libraries and
  // the worker's run too when `check` or `worker` is empty).
  testing::RunResult start_beside_stand_in(const fs::path& host, const std::string& version, const std::string& check,
                                           std::map<std::string, std::optional<std::string>> env,
                                           const std::string& worker_run = "") {
    std::string script = "#!/bin/sh\nulimit -c 0\ncase \"$1\" in\n  --version) " + version + "; exit 0 ;;\n";
    if (!check.empty()) script += "  --check-libraries) " + check + " ;;\n";
    if (!worker_run.empty()) script += "  proxy-worker) " + worker_run + " ;;\n";
    script += "esac\nexec '" + testing::binary_path().string() + "' \"$@\"\n";
    const fs::path worker = host.parent_path() / "pelko-proxy";
    testing::write_file(worker, script);
    ::chmod(worker.c_str(), 0755);
    return run_process({host.string(), "proxy", "start"}, options(std::move(env)));
  }

  testing::TempDir tmp_;
  fs::path cache_;
  std::vector<pid_t> extra_pids_;
  std::string last_answer_;
};

// A process that a check started (its pid in `pid_file`, when there is one)
// has ended with the check; the test ends it otherwise.
void expect_left_process_ended(const fs::path& pid_file) {
  const std::string text = testing::read_file(pid_file);
  if (text.empty()) return;
  const auto pid = static_cast<std::uint32_t>(std::stoul(text));
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }, testing::kPatience))
      << "left running: " << pid;
  if (testing::process_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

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

// Field 19 of /proc/<pid>/stat (after the command name in parentheses).
int nice_of(std::uint32_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;
  return std::stoi(field);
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
  EXPECT_EQ(answer_keys(), (std::vector<std::string>{"id", "localPort", "localUrl", "upstreamUrl"})) << last_answer_;
  EXPECT_TRUE(testing::wait_for_port(port, testing::kPatience));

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
  // The priority line says what the worker did to its nice value.
  const std::string log = testing::read_file(tmp_.path() / ("pelko-proxy-" + id + ".log"));
  EXPECT_EQ(log.find("PRIORITY_CLASS"), std::string::npos) << log;
  if (nice_of(pid) == -5) {
    EXPECT_NE(log.find("Set process nice value to -5 (was "), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find("Set process nice value"), std::string::npos) << log;
  }

  auto list = run_process(cmd({"proxy", "list"}), options());
  EXPECT_EQ(list.exit_code, 0);
  auto listed = nlohmann::json::parse(list.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["pid"], pid);

  auto stop = run_process(cmd({"proxy", "stop", "--id", id}), options());
  EXPECT_EQ(stop.out, "{\"success\":true}\n");
  EXPECT_TRUE(testing::eventually([&] { return gone(pid); }, testing::kPatience));
  EXPECT_FALSE(proxy_storage::load_proxy_config(id));
  auto again = run_process(cmd({"proxy", "stop", "--id", id}), options());
  EXPECT_EQ(again.out, "{\"success\":false}\n");
  EXPECT_EQ(again.exit_code, 0);
}

// The names of a process's threads other than its main thread.
std::vector<std::string> thread_names(std::uint32_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::string name = testing::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// An idle worker keeps its event loops, its main thread and its watchdog and
// nothing else: the threads for blocking work, records and statistics end
// after their work, and neither the HTTP client library, nor OpenSSL, nor
// ICU is even loaded, also after DIRECT tunnels to an address and to a name
// that the worker looked up (which need none of them).
TEST_F(Lifecycle, AnIdleWorkerKeepsOnlyItsEventLoopsMainThreadAndWatchdog) {
  testing::ScriptedServer target([](int fd) { testing::send_all(fd, "hello"); });
  testing::ReadyProcess dns({testing::python(), testing::fixture_script("direct_exit", "dns_server.py").string(),
                             "--mode", "answer", "--default", "127.0.0.1"},
                            {}, tmp_.path() / "dns.log");
  auto answer = start_ok({"proxy", "start"}, {{"PELKO_PROXY_DNS_SERVERS", "127.0.0.1:" + std::to_string(dns.port())},
                                              {"PELKO_PROXY_DOH_SERVERS", ""},
                                              {"PELKO_PROXY_SYSTEM_RESOLVER", "off"}});
  auto record = proxy_storage::load_proxy_config(answer["id"].get<std::string>());
  ASSERT_TRUE(record && record->pid);
  const std::uint32_t pid = *record->pid;
  const std::size_t loops = std::max(1u, std::thread::hardware_concurrency());
  for (const std::string host : {"127.0.0.1", "target.test"}) {
    auto fd = testing::connect_loopback(answer["localPort"].get<std::uint16_t>(), testing::kPatience);
    const std::string to = host + ":" + std::to_string(target.port());
    ASSERT_TRUE(testing::send_all(fd.get(), "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n"));
    EXPECT_EQ(testing::read_until(fd.get(), "hello"), "HTTP/1.1 200 Connection Established\r\n\r\nhello") << host;
  }
  EXPECT_FALSE(dns.lines("QUERY ").empty()) << dns.output();
  std::vector<std::string> names;
  EXPECT_TRUE(testing::eventually(
      [&] {
        names = thread_names(pid);
        return names.size() == loops + 1;
      },
      testing::kPatience))
      << names.size() << " threads besides the main one: " << joined(names);
  // Every thread by its job: the event loops and the watchdog.
  std::vector<std::string> expected{"watchdog"};
  for (std::size_t i = 0; i < loops; ++i) expected.push_back("loop-" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << joined(names);
#ifdef PELKO_LAZY_LIBS
  const std::string maps = testing::read_file("/proc/" + std::to_string(pid) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libcurl", "libssl", "libcrypto", "libicuuc"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
#endif
}

TEST_F(Lifecycle, WatchdogEndsTheWorkerWhenTheRecordGoes) {
  auto answer = start_ok({"proxy", "start", "--upstream", "http://127.0.0.1:9"});
  std::string id = answer["id"];
  auto record = proxy_storage::load_proxy_config(id);
  ASSERT_TRUE(record && record->pid);
  ASSERT_TRUE(proxy_storage::delete_proxy_config(id));
  EXPECT_TRUE(testing::eventually([&] { return gone(*record->pid); }, testing::kPatience));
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
  browser.wait(testing::kPatience);
  EXPECT_TRUE(testing::eventually([&] { return gone(*record->pid); }, testing::kPatience));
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
  // The worker's own reason, once it has given up binding (its retries take
  // 3 s), not the start's time-out after the 40 attempts.
  EXPECT_NE(r.err.find("Failed to start proxy: Proxy worker exited before it was ready: Failed to bind 127.0.0.1:" +
                       port + " after 5 attempts: Address already in use (os error 98) (worker log: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("is not its worker"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("in time"), std::string::npos) << r.err;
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

// The port that `proxy start` found is not free for anyone else while the
// worker starts: another program that binds it then (as a bind of port 0 or
// a connection's source port could) would make the worker fail.
TEST_F(Lifecycle, ThePortFoundForAWorkerStaysTakenUntilItServes) {
  std::atomic<bool> done{false};
  testing::RunResult r;
  std::thread start([&] {
    r = run_process(cmd({"proxy", "start"}), options());
    done = true;
  });
  std::optional<std::uint16_t> port;
  std::vector<testing::Fd> taken;
  int tries = 0;
  while (!done) {
    if (!port) {
      for (const auto& record : proxy_storage::list_proxy_configs()) port = record.local_port;
    }
    if (port) {
      testing::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa = testing::loopback_address(*port);
      ++tries;
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd.get(), 4) == 0) {
        taken.push_back(std::move(fd));
      } else {
        EXPECT_EQ(errno, EADDRINUSE);
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  start.join();
  EXPECT_TRUE(taken.empty()) << "port " << *port << " was taken while the worker started";
  EXPECT_GT(tries, 0) << "the record was never seen during the start";
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(port);
  EXPECT_EQ(nlohmann::json::parse(r.out).at("localPort").get<std::uint16_t>(), *port);
}

// A user of its own for a test, whose task limit then counts the tasks of
// the processes the test runs as that user alone; it may write in `dir`.
std::string task_limited_user(const fs::path& dir) {
  const std::string user = std::to_string(3'000'000'000u + static_cast<unsigned>(::getpid()) % 1'000'000u);
  EXPECT_EQ(::chown(dir.c_str(), std::stoul(user), std::stoul(user)), 0);
  return user;
}

// argv run as `user` with at most `tasks` tasks (processes and threads) for that user.
std::vector<std::string> with_task_limit(const std::string& user, unsigned tasks, std::vector<std::string> argv) {
  std::vector<std::string> limited{"prlimit", "--nproc=" + std::to_string(tasks), "setpriv", "--reuid=" + user,
                                   "--regid=" + user, "--clear-groups"};
  limited.insert(limited.end(), argv.begin(), argv.end());
  return limited;
}

// A start that cannot start a process or thread it needs fails with exit
// code 1 and says which, instead of waiting for it or being taken for ready.
// proxy start runs as a user of its own whose task limit leaves, beyond
// proxy start itself (which starts no thread), `extra` tasks: the first
// process or thread then started cannot be. The worker process comes first;
// its threads come in this order: the event loops (one per processor), the
// records thread, the statistics thread, the watchdog, the allowlist's retry
// thread when the allowlist cannot be read (its failure ends the worker's
// run by an exception), the one that takes the first adapter snapshot.
TEST_F(Lifecycle, AWorkerThatCannotStartAThreadSaysWhich) {
  if (::geteuid() != 0 || !testing::have_program("setpriv") || !testing::have_program("prlimit")) {
    GTEST_SKIP() << "needs root, setpriv and prlimit";
  }
  const std::string user = task_limited_user(tmp_.path());
  const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  const std::string list = (tmp_.path() / "missing-allowlist.txt").string();
  const std::string again = "Resource temporarily unavailable";
  const std::string exited = "Failed to start proxy: Proxy worker exited before it was ready: ";
  struct Row {
    unsigned extra;
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Row> rows = {
      {0, {}, "Failed to start proxy: cannot start the worker process " + testing::binary_path().string() + ": " +
                  again + " (os error 11)\n"},
      {1, {}, exited + "cannot start the loop-0 thread: " + again},
      {1 + loops, {}, exited + "cannot start the records thread: " + again},
      {2 + loops, {}, exited + "cannot start the statistics thread: " + again},
      {3 + loops, {}, exited + "failed to spawn watchdog thread: cannot start the watchdog thread: " + again},
      {4 + loops, {"--blocklist-file", list, "--dns-allowlist-mode"},
       exited + "cannot retry loading the allowlist " + list + ": cannot start the blocklist thread: " + again},
      {4 + loops, {}, exited + "cannot start the adapters thread: " + again}};
  if (loops > 1) rows.push_back({2, {}, exited + "cannot start the loop-1 thread: " + again});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says);
    std::vector<std::string> argv = cmd({"proxy", "start"});
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = run_process(with_task_limit(user, 1 + row.extra, argv), options());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("PANIC"), std::string::npos) << r.err;
    // A worker that served by mistake must not count against the next row's limit.
    for (const auto& left : proxy_storage::list_proxy_configs()) {
      ADD_FAILURE() << "record left: " << left.id;
      if (left.pid && platform::process_start_time(*left.pid)) ::kill(static_cast<pid_t>(*left.pid), SIGKILL);
      proxy_storage::delete_proxy_config(left.id);
    }
  }
}

// The commands that serve build their event loops first and fail plainly
// without one (exit code 1, the thread named); the others start no thread
// and work as usual. None ends in a panic. Each runs as a user of its own
// that may have one task: the command's own process.
TEST_F(Lifecycle, EveryCommandWithoutRoomForAThreadFailsPlainlyOrNeedsNone) {
  if (::geteuid() != 0 || !testing::have_program("setpriv") || !testing::have_program("prlimit")) {
    GTEST_SKIP() << "needs root, setpriv and prlimit";
  }
  const std::string user = task_limited_user(tmp_.path());
  const std::string no_loop = "cannot start the loop-0 thread: Resource temporarily unavailable";
  const std::string missing = (tmp_.path() / "missing.json").string();
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string says;  // in the output or the error output
    std::string input = "";
  };
  const std::vector<Row> rows = {
      {{"proxy", "list"}, 0, "[]"},
      {{"proxy", "stop"}, 0, "{\"success\":true}"},
      {{"proxy-worker", "start", "--id", "proxy_1_1"}, 1, "Proxy server failed: " + no_loop},
      {{"xray-worker", "start", "--config-path", missing}, 1,
       "Xray worker failed: {\"code\":\"XRAY_START_FAILED\",\"params\":{\"detail\":\"" + no_loop + "\"}}"},
      {{"vpn-worker", "start", "--id", "v", "--port", "0", "--config-path", missing}, 1,
       "Failed to read VPN worker config from " + missing},
      // A request gets its answer: nobody listens at the bridge's server.
      {{"mcp-bridge", "http://127.0.0.1:9/"}, 0,
       "{\"error\":{\"code\":-32000,\"message\":\"HTTP error: error sending request to http://127.0.0.1:9: Failed "
       "to connect to 127.0.0.1 port 9",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    std::vector<std::string> argv{testing::binary_path().string()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto run = options();
    run.stdin_data = row.input;
    auto r = run_process(with_task_limit(user, 1, argv), run);
    EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    EXPECT_NE((r.out + r.err).find(row.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("PANIC"), std::string::npos) << r.err;
  }
}

// Under an open-file limit too low for a worker, proxy start and a worker
// started by hand fail plainly (exit code 1) before anything is opened,
// written or run, and name the limit, whatever it is: no panic, and no
// failure of some later step in its place (an argument taken for invalid, a
// record that exists taken for missing). At the limit they name, a worker
// starts and serves. (At 4 and below the sanitizers of the test build, and
// at 3 the dynamic loader, have no descriptor left for themselves.)
TEST_F(Lifecycle, AnOpenFileLimitTooLowForAWorkerIsNamed) {
  if (!testing::have_program("prlimit")) GTEST_SKIP() << "needs prlimit";
  proxy_storage::ProxyConfig c;
  c.id = proxy_storage::generate_proxy_id();
  c.upstream_url = "DIRECT";
  ASSERT_TRUE(proxy_storage::save_proxy_config(c));
  const std::regex named(
      "the open-file limit \\(([0-9]+)\\) is below the ([0-9]+) file descriptors a proxy worker needs: Too many "
      "open files \\(os error 24\\)");
  struct Row {
    std::vector<std::string> args;
    std::string failure;  // how the line begins
  };
  const std::vector<Row> rows = {{{"proxy", "start"}, "Failed to start proxy: "},
                                 {{"proxy-worker", "start", "--id", c.id}, "Proxy server failed: "}};
  std::string needed;
  for (unsigned limit : {5u, 8u, 12u, 16u}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.args[0] + " under --nofile=" + std::to_string(limit));
      std::vector<std::string> argv = {"prlimit", "--nofile=" + std::to_string(limit), testing::binary_path().string()};
      argv.insert(argv.end(), row.args.begin(), row.args.end());
      auto r = run_process(argv, options());
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.out, "");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.err, m, named)) << r.err;
      EXPECT_EQ(m[1].str(), std::to_string(limit));
      EXPECT_NE(r.err.find(row.failure + m[0].str() + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("PANIC"), std::string::npos) << r.err;
      needed = m[2].str();
    }
  }
  // Nothing was written by the starts, and the worker's record is as it was.
  auto records = proxy_storage::list_proxy_configs();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, c.id);
  EXPECT_FALSE(records[0].local_url);
  auto enough = run_process({"prlimit", "--nofile=" + needed, testing::binary_path().string(), "proxy", "start"},
                            options());
  ASSERT_EQ(enough.exit_code, 0) << enough.err;
  const auto answer = nlohmann::json::parse(enough.out);
  EXPECT_TRUE(testing::wait_for_port(answer["localPort"], testing::kPatience));
}

// A worker short of descriptors serves on. Under the open-file limit that
// `proxy start` asks for, more idle connections than it can take are held
// for many watchdog periods: the worker, claimed by a browser or not, still
// runs with its record, since a record it cannot read is not a removed one.
// Then the connections it took ask for tunnels, whose dials fail for want of
// descriptors; no dial is refused for the back-off, since the worker's own
// shortage puts no host there, and once all have gone a tunnel to that host
// is made.
TEST_F(Lifecycle, AWorkerShortOfDescriptorsServesOn) {
  if (!testing::have_program("prlimit")) GTEST_SKIP() << "needs prlimit";
  const std::string binary = testing::binary_path().string();
  // The limit that `proxy start` accepts, as its refusal of a lower one names it.
  const auto refused = run_process({"prlimit", "--nofile=8", binary, "proxy", "start"}, options());
  std::smatch needed;
  ASSERT_TRUE(std::regex_search(refused.err, needed, std::regex("the ([0-9]+) file descriptors a proxy worker needs")))
      << refused.err;
  const std::string limit = "--nofile=" + needed[1].str();

  testing::ScriptedServer target(testing::echo_connection);
  testing::Child browser({"sleep", "1000"});
  const auto browser_started = platform::process_start_time_with_retries(static_cast<std::uint32_t>(browser.pid()));
  ASSERT_TRUE(browser_started);
  struct Worker {
    std::string id;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::vector<testing::Fd> held;
    fs::path log;
  };
  std::vector<Worker> workers;
  for (const bool claimed : {false, true}) {
    const auto started = run_process({"prlimit", limit, binary, "proxy", "start"}, options());
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto answer = nlohmann::json::parse(started.out);
    Worker w;
    w.id = answer["id"];
    w.port = answer["localPort"];
    w.log = tmp_.path() / ("pelko-proxy-" + w.id + ".log");
    const auto record = proxy_storage::load_proxy_config(w.id);
    ASSERT_TRUE(record && record->pid);
    w.pid = *record->pid;
    ASSERT_TRUE(testing::wait_for_port(w.port, testing::kPatience));
    if (claimed) {
      ASSERT_TRUE(proxy_storage::patch_proxy_config(w.id, [&](proxy_storage::ProxyConfig& c) {
        c.browser_pid = static_cast<std::uint32_t>(browser.pid());
        c.browser_pid_start_time = *browser_started;
      }));
    }
    workers.push_back(std::move(w));
  }
  for (auto& w : workers) {
    for (int i = 0; i < 90; ++i) w.held.push_back(testing::connect_loopback(w.port));
  }
  std::this_thread::sleep_for(15s);  // 75 watchdog periods
  const std::string no_descriptor = "Too many open files (os error 24)";
  for (const auto& w : workers) {
    SCOPED_TRACE(w.id);
    EXPECT_FALSE(gone(w.pid));
    const auto record = proxy_storage::load_proxy_config(w.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, w.pid);
    const std::string log = testing::read_file(w.log);
    EXPECT_NE(log.find("Error accepting connection: " + no_descriptor), std::string::npos) << log;
    EXPECT_NE(log.find("Watchdog could not read proxy config " + w.id + ": " + no_descriptor), std::string::npos)
        << log;
    EXPECT_EQ(log.find("worker exiting"), std::string::npos) << log;
  }

  const std::string head = "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (auto& w : workers) {
    for (auto& fd : w.held) testing::send_all(fd.get(), head);
  }
  for (auto& w : workers) {
    SCOPED_TRACE(w.id);
    EXPECT_TRUE(testing::eventually(
        [&] {
          return testing::read_file(w.log).find("CONNECT tunnel ended with error: " + no_descriptor) !=
                 std::string::npos;
        },
        testing::kPatience));
    w.held.clear();
  }
  for (const auto& w : workers) {
    SCOPED_TRACE(w.id);
    // A tunnel to that host, once the worker has descriptors again (the
    // connections that waited for it may take them for a moment).
    std::string answer;
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto fd = testing::connect_loopback(w.port, testing::kPatience);
          answer = testing::send_all(fd.get(), head + "ping") ? testing::read_until(fd.get(), "ping") : "";
          return !answer.empty();
        },
        testing::kPatience));
    EXPECT_EQ(answer, "HTTP/1.1 200 Connection Established\r\n\r\nping");
    const std::string log = testing::read_file(w.log);
    EXPECT_EQ(log.find("backing off"), std::string::npos) << log;
    EXPECT_FALSE(gone(w.pid));
    EXPECT_TRUE(proxy_storage::load_proxy_config(w.id));
  }
}

// A records folder the caller may not read is reported with its path, never
// taken for "no workers": the workers in it still run.
TEST_F(Lifecycle, AnUnreadableRecordsFolderIsReported) {
  if (::geteuid() != 0 || !testing::have_program("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  proxy_storage::ProxyConfig c;
  c.id = proxy_storage::generate_proxy_id();
  c.upstream_url = "DIRECT";
  ASSERT_TRUE(proxy_storage::save_proxy_config(c));
  // Another user may reach the cache folder but not the records folder (0700, root's).
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(cache_.c_str(), 0755), 0);
  const std::string folder = (cache_ / "proxy_workers").string();
  const std::string denied = "Permission denied (os error 13)";
  struct Row {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Row> rows = {
      {{"proxy", "list"}, "Failed to list proxies: cannot read the proxy records folder " + folder + ": " + denied},
      {{"proxy", "stop"}, "Failed to stop proxy: cannot read the proxy records folder " + folder + ": " + denied},
      {{"proxy", "stop", "--id", c.id}, "Failed to stop proxy: cannot read the proxy records folder " + folder},
      {{"proxy", "start"}, "Failed to start proxy: cannot save the proxy record in " + folder + ": " + denied},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                  testing::binary_path().string()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = run_process(argv, options());
    EXPECT_EQ(r.exit_code, 1) << row.says << ": " << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(proxy_storage::load_proxy_config(c.id));
}

// A record that this process cannot read for a cause of its own (out of
// descriptors or memory, a failing disk) is reported with its path, never
// left out: its worker would be taken for gone. Here the read fails with EIO:
// the record is a link to the reader's own memory file, whose first page is
// never mapped. (Out of descriptors, the unit tests show it: under the
// sanitizers of the test build a process has no room for that here.) Files
// that are not records are still left out.
TEST_F(Lifecycle, ARecordThatCannotBeReadIsReported) {
  proxy_storage::ProxyConfig c;
  c.id = proxy_storage::generate_proxy_id();
  c.upstream_url = "DIRECT";
  ASSERT_TRUE(proxy_storage::save_proxy_config(c));
  const fs::path folder = cache_ / "proxy_workers";
  fs::create_directory(folder / "folder.json");
  testing::write_file(folder / "junk.json", "not a record");
  const fs::path failing = folder / "failing.json";
  fs::create_symlink("/proc/self/mem", failing);
  const std::string cannot =
      "cannot read the proxy record " + failing.string() + ": Input/output error (os error 5)\n";
  struct Row {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Row> rows = {{{"proxy", "list"}, "Failed to list proxies: " + cannot},
                                 {{"proxy", "stop"}, "Failed to stop proxy: " + cannot},
                                 {{"proxy", "stop", "--upstream", "DIRECT"}, "Failed to stop proxy: " + cannot}};
  for (const auto& row : rows) {
    std::vector<std::string> argv{testing::binary_path().string()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = run_process(argv, options());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  }
  EXPECT_TRUE(proxy_storage::load_proxy_config(c.id));
  fs::remove(failing);
  auto listed = run_process(cmd({"proxy", "list"}), options());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  const auto records = nlohmann::json::parse(listed.out);
  ASSERT_EQ(records.size(), 1u) << listed.out;
  EXPECT_EQ(records[0]["id"], c.id);
}

// Two workers of one profile both run and share its statistics file; the
// second one's log names the first.
TEST_F(Lifecycle, ASecondWorkerOfAProfileNamesTheFirstInItsLog) {
  const std::string first = start_ok({"proxy", "start", "--profile-id", "twin"})["id"];
  const std::string second = start_ok({"proxy", "start", "--profile-id", "twin"})["id"];
  auto record = proxy_storage::load_proxy_config(first);
  ASSERT_TRUE(record && record->pid);
  const std::string warning = "Profile \"twin\" already has a running proxy worker: config " + first + " (pid " +
                              std::to_string(*record->pid) + ")";
  const std::string log = testing::read_file(tmp_.path() / ("pelko-proxy-" + second + ".log"));
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  const std::string first_log = testing::read_file(tmp_.path() / ("pelko-proxy-" + first + ".log"));
  EXPECT_EQ(first_log.find("already has a running proxy worker"), std::string::npos) << first_log;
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

// Without a worker executable the start fails and writes no record.
TEST_F(Lifecycle, StartFailsWithoutAWorkerExecutable) {
  // A caller under a name that is not a worker's, alone in its folder.
  const fs::path host = tmp_.path() / "host-app";
  fs::copy_file(testing::binary_path(), host);
  ::chmod(host.c_str(), 0755);
  auto alone = run_process({host.string(), "proxy", "start"}, options());
  EXPECT_EQ(alone.exit_code, 1) << alone.err;
  EXPECT_EQ(alone.out, "");
  EXPECT_NE(alone.err.find("Failed to start proxy: {\"code\":\"PROXY_SIDECAR_MISSING\"}\n"), std::string::npos)
      << alone.err;
  EXPECT_TRUE(proxy_storage::list_proxy_configs().empty());
}

// A worker executable beside the caller is asked for its version. Only an
// answer fails the start: another version, or an exit code other than 0,
// also while a process the check started holds its output open. A run that
// gives no answer (out of time on a busy machine, killed from outside)
// proves nothing: the start goes on with a warning in its log. Whatever the
// check started ends with it.
TEST_F(Lifecycle, TheVersionCheckFailsTheStartOnlyOnAWrongAnswer) {
  const fs::path host = tmp_.path() / "host-app";
  fs::copy_file(testing::binary_path(), host);
  ::chmod(host.c_str(), 0755);
  const fs::path worker = tmp_.path() / "pelko-proxy";
  struct Row {
    std::string version_answer;  // shell commands
    std::string limit_ms;
    int exit_code;
    std::string says;
  };
  const std::string no_answer = " WARN  vivivarirera_rav::proxy_runner] Version check gave no answer: " +
                                worker.string() + " --version ";
  // A process the check starts, which must end with the check.
  const fs::path left_pid = tmp_.path() / "left.pid";
  const std::string leave = "sleep 603 & echo $! >'" + left_pid.string() + "'; ";
  const std::vector<Row> rows = {
      {"echo 'pelko-proxy v0.29.0'", "60000", 1,
       "version mismatch: expected v0.30.0, got v0.29.0; status=exit code: 0"},
      {"echo 'pelko-proxy v0.30.0'; exit 3", "60000", 1,
       "version check failed: the version matched (v0.30.0), but the run failed with exit code 3; stdout="},
      {"echo 'not a version'", "60000", 1,
       "version mismatch: expected v0.30.0, got no version line; status=exit code: 0"},
      // An answer while the process it started still holds the output open.
      {leave + "echo 'pelko-proxy v0.29.9'; exit 3", "60000", 1,
       "version mismatch: expected v0.30.0, got v0.29.9; status=exit code: 3"},
      {"exec sleep 60", "300", 0,
       no_answer + "did not finish within 300 ms (PELKO_PROXY_VERSION_CHECK_MS sets the limit); the start goes on "
                   "without it"},
      {leave + "exec sleep 60", "300", 0,
       no_answer + "did not finish within 300 ms (PELKO_PROXY_VERSION_CHECK_MS sets the limit); the start goes on "
                   "without it"},
      // An ignored setting: the default runs out, and the warning says whose limit it was.
      {"exec sleep 60", "0", 0,
       no_answer + "did not finish within 5000 ms (the default: PELKO_PROXY_VERSION_CHECK_MS was ignored); the "
                   "start goes on without it"},
      {"kill -KILL $$", "60000", 0, no_answer + "was killed from outside (SIGKILL); the start goes on without it"},
      {"sleep 1; echo 'pelko-proxy v0.30.0'", "60000", 0, "Proxy worker stderr will be logged to"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version_answer);
    fs::remove(left_pid);
    auto r = start_beside_stand_in(host, row.version_answer, "", {{"PELKO_PROXY_VERSION_CHECK_MS", row.limit_ms}});
    EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    expect_left_process_ended(left_pid);
    if (row.exit_code != 0) {
      EXPECT_NE(r.err.find("Failed to start proxy: {\"code\":\"PROXY_SIDECAR_VERSION_MISMATCH\"}\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(proxy_storage::list_proxy_configs().empty());
      continue;
    }
    EXPECT_EQ(r.err.find("PROXY_SIDECAR_VERSION_MISMATCH"), std::string::npos) << r.err;
    const auto answer = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.out;
    EXPECT_TRUE(testing::wait_for_port(answer["localPort"], testing::kPatience));
    auto record = proxy_storage::load_proxy_config(answer["id"].get<std::string>());
    ASSERT_TRUE(record && record->pid);
  }
}

// The library check runs the executable that will run as the worker, here a
// stand-in found by name beside the caller that answers --version as this
// version and --check-libraries as a row says. Only evidence against a library fails the start; a
// check that runs out of time or is killed from outside lets it go on, with
// a warning in the start's log.
TEST_F(Lifecycle, TheLibraryCheckAsksTheWorkerExecutable) {
  const fs::path host = tmp_.path() / "host-app";
  fs::copy_file(testing::binary_path(), host);
  ::chmod(host.c_str(), 0755);
  struct Row {
    std::string check;  // shell commands
    std::string limit_ms;
    int exit_code;
    std::string says;
  };
  const std::string open = "echo 'open libstandin.so.1'; ";
  const fs::path left_pid = tmp_.path() / "left.pid";
  const std::vector<Row> rows = {
      {open + "echo 'fail cannot use libstandin.so.1: undefined symbol: standin_call'; exit 1", "60000", 1,
       "Failed to start proxy: cannot use libstandin.so.1: undefined symbol: standin_call\n"},
      {open + "kill -BUS $$", "60000", 1,
       "Failed to start proxy: cannot use libstandin.so.1: opening it ended with signal 7 (Bus error); the file "
       "may be damaged\n"},
      {open + "exec sleep 60", "300", 0,
       "did not finish within 300 ms (PELKO_PROXY_LIBRARY_CHECK_MS sets the limit); the start goes on without it"},
      // A process the check started ends with it.
      {open + "sleep 603 & echo $! >'" + left_pid.string() + "'; exec sleep 60", "300", 0,
       "did not finish within 300 ms (PELKO_PROXY_LIBRARY_CHECK_MS sets the limit); the start goes on without it"},
      {open + "kill -KILL $$", "60000", 0, "was killed from outside (SIGKILL); the start goes on without it"},
  };
  const fs::path worker = tmp_.path() / "pelko-proxy";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.check);
    fs::remove(left_pid);
    auto r = start_beside_stand_in(host, "echo 'pelko-proxy v0.30.0'", row.check,
                                   {{"PELKO_PROXY_LIBRARY_CHECK_MS", row.limit_ms}});
    EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    expect_left_process_ended(left_pid);
    if (row.exit_code != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(proxy_storage::list_proxy_configs().empty());
      continue;
    }
    EXPECT_NE(r.err.find(" WARN  vivivarirera_rav::proxy_runner] Library check gave no answer: " + worker.string() +
                         " --check-libraries "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("libstandin"), std::string::npos) << r.err;
    const auto answer = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(answer.is_object() && testing::wait_for_port(answer["localPort"], testing::kPatience)) << r.out;
  }
}

// The process that runs the worker of `id` (by its command line), or 0.
std::uint32_t worker_process_of(const std::string& id) {
  for (std::uint32_t pid : platform::process_ids()) {
    auto args = platform::process_cmdline(pid);
    if (args && args->size() == 5 && (*args)[1] == "proxy-worker" && (*args)[4] == id) return pid;
  }
  return 0;
}

// A start that gives up on a worker that never serves ends the process it
// started and reaps it before it answers, whatever that process runs by now
// (here no worker: `proxy stop` would not signal it) and also when it
// ignores the request to end; what it started in its group goes with it. No
// record is left.
TEST_F(Lifecycle, AStartThatGivesUpEndsTheProcessItStarted) {
  const fs::path host = tmp_.path() / "host-app";
  fs::copy_file(testing::binary_path(), host);
  ::chmod(host.c_str(), 0755);
  const fs::path started_pid = tmp_.path() / "started.pid";
  const fs::path left_pid = tmp_.path() / "left.pid";
  const std::string note = "echo $$ >'" + started_pid.string() + "'; ";
  const std::vector<std::string> runs = {
      note + "exec sleep 607",
      note + "sleep 608 & echo $! >'" + left_pid.string() + "'; trap '' TERM; exec sleep 607",
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run);
    fs::remove(started_pid);
    fs::remove(left_pid);
    auto r = start_beside_stand_in(host, "echo 'pelko-proxy v0.30.0'", "", {}, run);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("Failed to start proxy: Proxy worker failed to start in time. Config: id="), std::string::npos)
        << r.err;
    // The record's fields as values, and what became of the process.
    std::string pid = testing::read_file(started_pid);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(std::regex_search(r.err, std::regex("local_url=None, local_port=[0-9]+, pid=" + pid +
                                                    ", process_running=true; the worker process \\(pid " + pid +
                                                    "\\) was ended\n")))
        << r.err;
    EXPECT_EQ(r.err.find("Some("), std::string::npos) << r.err;
    expect_left_process_ended(started_pid);
    expect_left_process_ended(left_pid);
    EXPECT_TRUE(proxy_storage::list_proxy_configs().empty());
  }
}

// A start that cannot write its worker's pid into the record (another
// process holds the records lock for longer than the start waits for it)
// ends the worker it started, which `proxy stop` could not find without that
// pid, and says so. It then waits for the lock as long again to remove the
// record; when the lock is still taken after that, it says that the record
// stays and where, since no `proxy stop` removes a record without a pid.
// The test takes the lock just after the start has saved the record: the
// start's first line, written right after the save, waits in a full pipe
// until then.
TEST_F(Lifecycle, AStartThatCannotWriteTheWorkersPidLeavesNoWorker) {
  struct Row {
    const char* id;
    bool held_until_the_answer;  // else let go once the worker has ended
  };
  for (const Row row : {Row{"lock let go meanwhile", false}, Row{"lock held", true}}) {
    SCOPED_TRACE(row.id);
    const fs::path out = tmp_.path() / (std::string("start.out.") + (row.held_until_the_answer ? "1" : "0"));
    ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    // Open for reading and writing here, the pipe never blocks the start's
    // open of it; it is full before the start begins.
    UniqueFd pipe(::open(out.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(pipe.get(), 0);
    std::size_t filler = 0;
    const char byte = '.';
    while (::write(pipe.get(), &byte, 1) == 1) ++filler;
    testing::Child start(cmd({"proxy", "start"}), options(), out);
    std::string id;
    ASSERT_TRUE(testing::eventually(
        [&] {
          auto saved = proxy_storage::list_proxy_configs();
          if (!saved.empty()) id = saved.front().id;
          return !id.empty();
        },
        testing::kPatience));
    // Granted once the start's save has let go of it.
    auto lock = platform::FileLock::acquire(cache_ / "proxy_workers" / ".records.lock");
    ASSERT_TRUE(lock) << lock.error().text();
    // What the start writes now fits in the pipe.
    std::string output;
    auto drain = [&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipe.get(), buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
    };
    drain();
    ASSERT_GE(output.size(), filler);
    std::uint32_t worker = 0;
    ASSERT_TRUE(testing::eventually([&] { return (worker = worker_process_of(id)) != 0; }, testing::kPatience));
    // The start waits for the lock for 10 s, then gives up; the lock is let go
    // once the worker has ended, or the start has ended without ending it.
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(worker) || !start.running(); },
                                    testing::kPatience));
    if (row.held_until_the_answer) {
      EXPECT_TRUE(start.wait(testing::kPatience).has_value());
    }
    lock.value().release();
    EXPECT_EQ(start.wait(testing::kPatience), std::optional<int>(1));
    drain();
    const bool worker_runs = testing::process_alive(worker);
    if (worker_runs) ::kill(static_cast<pid_t>(worker), SIGKILL);
    EXPECT_FALSE(worker_runs) << "the worker was left running";
    std::string says = "Failed to start proxy: Failed to write the process id into the proxy config: Timed out "
                       "waiting for the records lock; the worker process (pid " +
                       std::to_string(worker) + ") was ended";
    const fs::path record = cache_ / "proxy_workers" / (id + ".json");
    if (row.held_until_the_answer) {
      says += "; the record stays: cannot remove " + record.string() +
              ": Timed out waiting for the records lock (delete that file)";
    }
    EXPECT_NE(output.find(says + "\n"), std::string::npos) << output.substr(filler);
    auto left = proxy_storage::load_proxy_config(id);
    EXPECT_EQ(left.has_value(), row.held_until_the_answer);
    if (left) {
      // As named: no worker, no pid, and the file the answer names.
      EXPECT_FALSE(left->pid);
      EXPECT_TRUE(fs::remove(record));
    }
  }
}

// A library check limit that is not whole milliseconds from 1 to 3600000 is
// ignored, and the start's log says so once, with the default that applies;
// a check that then runs out of time does not blame the setting for it.
TEST_F(Lifecycle, AnIgnoredLibraryCheckLimitIsNamed) {
  const fs::path host = tmp_.path() / "host-app";
  fs::copy_file(testing::binary_path(), host);
  ::chmod(host.c_str(), 0755);
  const std::string open = "echo 'open libstandin.so.1'; ";
  const std::string fails = open + "echo 'fail cannot use libstandin.so.1: undefined symbol: standin_call'; exit 1";
  const std::string version = "echo 'pelko-proxy v0.30.0'";
  auto occurrences = [](const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  auto ignored = [](const std::string& quoted) {
    return " WARN  vivivarirera_rav::proxy_runner] PELKO_PROXY_LIBRARY_CHECK_MS=" + quoted +
           " ignored: not a whole number of milliseconds from 1 to 3600000; using the default, 5000 ms\n";
  };
  for (const std::string value : {"0", "-1", "abc", "300ms", " 300", "3600001"}) {
    SCOPED_TRACE("'" + value + "'");
    auto r = start_beside_stand_in(host, version, fails, {{"PELKO_PROXY_LIBRARY_CHECK_MS", value}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(occurrences(r.err, ignored("\"" + value + "\"")), 1u) << r.err;
    EXPECT_EQ(occurrences(r.err, "PELKO_PROXY_LIBRARY_CHECK_MS"), 1u) << r.err;
  }
  // Taken: no word about it.
  auto taken = start_beside_stand_in(host, version, fails, {{"PELKO_PROXY_LIBRARY_CHECK_MS", "300"}});
  EXPECT_EQ(taken.exit_code, 1) << taken.err;
  EXPECT_EQ(taken.err.find("PELKO_PROXY_LIBRARY_CHECK_MS"), std::string::npos) << taken.err;

  // The default's 5 s run out.
  auto r = start_beside_stand_in(host, version, open + "exec sleep 60", {{"PELKO_PROXY_LIBRARY_CHECK_MS", "abc"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(occurrences(r.err, ignored("\"abc\"")), 1u) << r.err;
  EXPECT_NE(r.err.find("did not finish within 5000 ms (the default: PELKO_PROXY_LIBRARY_CHECK_MS was ignored); "
                       "the start goes on without it"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("sets the limit"), std::string::npos) << r.err;
}

#ifdef PELKO_LAZY_LIBS
// The file the dynamic loader opens for `soname`.
fs::path library_file(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  link_map* map = nullptr;
  if (handle == nullptr || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  return map->l_name;
}

// A library the program opens on first use that cannot be opened, or lacks a
// function, fails the start before anything is written or started, as the
// dynamic loader would have refused to start the program: the worker would
// otherwise end at its first call in the middle of a session. Each library is
// hidden behind another file in a mount namespace of the start's own.
TEST_F(Lifecycle, StartFailsWhenALibraryOpenedOnFirstUseIsUnusable) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding a library needs a mount namespace (root)";
  const std::string icu = "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);
  const fs::path empty = tmp_.path() / "empty.so";
  testing::write_file(empty, "");
  const fs::path truncated = tmp_.path() / "truncated.so";
  const std::string curl_bytes = testing::read_file(library_file("libcurl.so.4"));
  ASSERT_GT(curl_bytes.size(), 64u * 1024);
  testing::write_file(truncated, curl_bytes.substr(0, 64 * 1024));
  struct Row {
    std::string soname;
    fs::path stand_in;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"libssl.so.3", empty, "file too short"},
      // The loader maps a cut-off file and meets its end while relocating it
      // (SIGBUS); the check survives that.
      {"libcurl.so.4", truncated, "the file may be damaged"},
      // Opens, but has none of the functions.
      {icu, library_file("libz.so.1"), "undefined symbol: uidna_"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.soname);
    const fs::path real = library_file(row.soname);
    ASSERT_FALSE(real.empty());
    auto r = run_process({"unshare", "-m", "--", "sh", "-c", "mount --bind \"$1\" \"$2\" && exec \"$3\" proxy start",
                          "sh", row.stand_in.string(), real.string(), testing::binary_path().string()},
                         options());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // libcurl, checked first, needs libssl too: then the message names both.
    EXPECT_NE(r.err.find("Failed to start proxy: cannot use lib"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.soname + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_TRUE(proxy_storage::list_proxy_configs().empty());
    // No worker was started: none created its log.
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      EXPECT_EQ(entry.path().filename().string().rfind("pelko-proxy-", 0), std::string::npos) << entry.path();
    }
  }
}
#endif

// Options that can never give a working upstream, and profile ids that
// cannot name statistics files, are refused before anything is written; settings the worker would drop are named on standard error.
TEST_F(Lifecycle, UpstreamsThatCannotWorkAreRefused) {
  struct Row {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Row> rows = {
      {{"--host", "127.0.0.1", "--proxy-port", "9"}, "missing: --type"},
      {{"--proxy-port", "9", "--upstream", "http://127.0.0.1:9"}, "missing: --host, --type"},
      {{"--upstream", "127.0.0.1:8888"}, "invalid value '127.0.0.1:8888' for '--upstream'"},
      {{"--upstream", "socks5h://127.0.0.1:1"}, "scheme 'socks5h'"},
      {{"--upstream", "ss://127.0.0.1:1"}, "Shadowsocks"},
      {{"--host", "127.0.0.1", "--proxy-port", "9", "--type", "ftp"}, "'ftp' for '--type'"},
      {{"--host", "127.0.0.1", "--proxy-port", "9", "--type", "ftp"}, "socks5, ss or shadowsocks (any letter case)"},
      {{"--host", "127.0.0.1", "--proxy-port", "9", "--type", "ss"}, "PELKO_PROXY_USERNAME"},
      // The profile id names the statistics files: it must be one file name.
      {{"--profile-id", "team:alice"}, "'team:alice' for '--profile-id'"},
      {{"--profile-id", "team/alice"}, "must be a single file name"},
      {{"--profile-id", "team\\alice"}, "must be a single file name"},
      {{"--profile-id", ".."}, "other than '.' and '..'"},
      // One byte more than the longest id the statistics files can be named
      // after (TheLongestProfileIdKeepsItsStatistics), counted in UTF-8.
      {{"--profile-id", "pr" + std::string(206, 'x')}, "of at most 207 bytes"},
      {{"--profile-id", "p" + std::string(205, 'x') + "\u00e9"}, "of at most 207 bytes"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv = cmd({"proxy", "start"});
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = run_process(argv, options());
    EXPECT_EQ(r.exit_code, 2) << row.says << ": " << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(proxy_storage::list_proxy_configs().empty());
}

TEST_F(Lifecycle, DroppedSettingsAreNamedAndAnUnreadableAllowlistLetsNothingThrough) {
  testing::ScriptedServer target([](int fd) { testing::send_all(fd, "hello"); });
  const std::string list = (tmp_.path() / "missing-list.txt").string();
  auto r = run_process(cmd({"proxy", "start", "--bypass-rules", "site.test", "--blocklist-file", list,
                            "--dns-allowlist-mode"}),
                       options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: --bypass-rules is not a JSON array of strings"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: [blocklist] Failed to load from " + list + ": No such file or directory"),
            std::string::npos)
      << r.err;
  auto answer = nlohmann::json::parse(r.out);
  auto fd = testing::connect_loopback(answer["localPort"].get<std::uint16_t>(), testing::kPatience);
  const std::string to = "127.0.0.1:" + std::to_string(target.port());
  ASSERT_TRUE(testing::send_all(fd.get(), "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n"));
  EXPECT_EQ(testing::read_to_end(fd.get()),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 24\r\n\r\nBlocked by DNS blocklist");
}

// A start prunes old worker logs, never the log of a worker that still runs,
// whichever process started it.
TEST_F(Lifecycle, LogPruningKeepsTheLogsOfRunningWorkers) {
  std::vector<std::string> live;
  for (int i = 0; i < 2; ++i) live.push_back(start_ok({"proxy", "start"})["id"]);
  const auto now = fs::file_time_type::clock::now();
  for (const auto& id : live) fs::last_write_time(tmp_.path() / ("pelko-proxy-" + id + ".log"), now - 100h);
  // Ids no worker has: a log is passed over while any process on the machine
  // runs a worker of its id, and other tests run workers of made-up ids.
  for (int i = 0; i < 25; ++i) {
    const fs::path p = tmp_.path() / ("pelko-proxy-proxy_1_ended" + std::to_string(i) + ".log");
    testing::write_file(p, "ended\n");
    fs::last_write_time(p, now - std::chrono::hours(50 - i));
  }
  const std::string newest = start_ok({"proxy", "start"})["id"];
  for (const auto& id : live) EXPECT_TRUE(fs::exists(tmp_.path() / ("pelko-proxy-" + id + ".log"))) << id;
  EXPECT_TRUE(fs::exists(tmp_.path() / ("pelko-proxy-" + newest + ".log")));
  // The new log and 19 of the ended ones: the 6 oldest went.
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(fs::exists(tmp_.path() / ("pelko-proxy-proxy_1_ended" + std::to_string(i) + ".log")), i >= 6) << i;
  }
}

// The bytes a statistics file holds; 0 while there is none.
std::uint64_t saved_bytes(const fs::path& file) {
  auto j = nlohmann::json::parse(testing::read_file(file), nullptr, false);
  if (!j.is_object()) return 0;
  return j.value("total_bytes_sent", std::uint64_t{0}) + j.value("total_bytes_received", std::uint64_t{0});
}

// One CONNECT tunnel through the worker that brings `size` bytes from the target.
void download_through(std::uint16_t proxy_port, std::uint16_t target_port, std::size_t size) {
  auto fd = testing::connect_loopback(proxy_port, testing::kPatience);
  const std::string target = "127.0.0.1:" + std::to_string(target_port);
  ASSERT_TRUE(testing::send_all(fd.get(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  ASSERT_EQ(testing::read_until(fd.get(), "\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(testing::read_to_end(fd.get()).size(), size);
}

// The longest profile id that is taken (207 bytes, "é" counting two) names
// both statistics files: the flush writes the document and the session
// snapshot beside it. One byte more is refused (UpstreamsThatCannotWorkAreRefused).
TEST_F(Lifecycle, TheLongestProfileIdKeepsItsStatistics) {
  constexpr std::size_t kSize = 100000;
  testing::ScriptedServer target([&](int fd) { testing::send_all(fd, std::string(kSize, 'x')); });
  std::string profile = "p";
  for (int i = 0; i < 103; ++i) profile += "\u00e9";
  ASSERT_EQ(profile.size(), 207u);
  auto answer = start_ok({"proxy", "start", "--profile-id", profile});
  download_through(answer["localPort"].get<std::uint16_t>(), target.port(), kSize);
  const fs::path dir = cache_ / "traffic_stats";
  const std::string log_path = (tmp_.path() / ("pelko-proxy-" + answer["id"].get<std::string>() + ".log")).string();
  EXPECT_TRUE(testing::eventually([&] { return saved_bytes(dir / (profile + ".json")) == kSize; }, testing::kPatience))
      << testing::read_file(log_path);
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto j = nlohmann::json::parse(testing::read_file(dir / (profile + ".session.json")), nullptr, false);
        return j.is_object() && j["profile_id"] == profile;
      },
      testing::kPatience))
      << testing::read_file(log_path);
  const std::string log = testing::read_file(log_path);
  EXPECT_EQ(log.find("Failed to"), std::string::npos) << log;
}

TEST_F(Lifecycle, StopSavesTheTrafficCountedJustBeforeIt) {
  constexpr std::size_t kSize = 3u << 20;
  testing::ScriptedServer target([&](int fd) { testing::send_all(fd, std::string(kSize, 'x')); });
  auto answer = start_ok({"proxy", "start"});
  const std::string id = answer["id"];
  const std::uint16_t port = answer["localPort"];
  auto record = proxy_storage::load_proxy_config(id);
  ASSERT_TRUE(record && record->pid);
  const fs::path stats = cache_ / "traffic_stats" / (id + ".json");
  auto saved = [&] { return saved_bytes(stats); };

  // A first download, saved by the worker's periodic flush: the next one is
  // due only 5 s later, long after the stop below.
  download_through(port, target.port(), kSize);
  ASSERT_TRUE(testing::eventually([&] { return saved() == kSize; }, testing::kPatience));
  download_through(port, target.port(), kSize);
  auto stop = run_process(cmd({"proxy", "stop", "--id", id}), options());
  EXPECT_EQ(stop.out, "{\"success\":true}\n");
  EXPECT_TRUE(testing::eventually([&] { return gone(*record->pid); }, testing::kPatience));
  // The worker saved the second download itself and ended; it was not killed.
  const std::string log = testing::read_file(tmp_.path() / ("pelko-proxy-" + id + ".log"));
  EXPECT_EQ(saved(), 2 * kSize) << log;
  EXPECT_NE(log.find("Received SIGTERM; saving traffic statistics and exiting"), std::string::npos) << log;
  EXPECT_EQ(stop.err.find("killing it"), std::string::npos) << stop.err;
}

// A record this version cannot serve (written by an older version or by
// hand) is refused when the worker starts, with the limit named in its log
// and in the report pipe: its id must fit in the names of the record's files,
// and its profile_id (its id when it has none) in those of the statistics
// files. A record at those limits is served.
TEST_F(Lifecycle, RecordsWhoseNamesDoNotFitAreRefusedAtStart) {
  struct Row {
    std::size_t id_bytes;  // 0: a usual id
    std::optional<std::string> profile_id;
    std::string refusal;  // empty: the worker serves
  };
  const std::string refused = "Proxy config refused: its ";
  const std::vector<Row> rows = {
      {240, "p", refused + "id is 240 bytes long; at most 215 bytes fit in the names of the record's files"},
      {0, std::string(240, 'q'),
       refused + "profile_id names the statistics files and is 240 bytes long; at most 207 bytes fit in their names"},
      {208, std::nullopt,
       refused + "id (it has no profile_id) names the statistics files and is 208 bytes long; at most 207 bytes fit "
                 "in their names"},
      {0, "a/b",
       refused + "profile_id names the statistics files but is not a single file name (it holds '/', '\\', ':' or "
                 "NUL, or is '.' or '..')"},
      {215, "p", ""},
      {207, std::nullopt, ""},
  };
  const fs::path dir = cache_ / "proxy_workers";
  fs::create_directories(dir);
  int n = 0;
  for (const auto& row : rows) {
    proxy_storage::ProxyConfig c;
    c.id = proxy_storage::generate_proxy_id();
    if (row.id_bytes != 0) c.id += "_" + std::string(row.id_bytes - c.id.size() - 1, 'x');
    c.upstream_url = "DIRECT";
    c.profile_id = row.profile_id;
    SCOPED_TRACE(std::to_string(c.id.size()) + " " + row.profile_id.value_or("no profile"));
    // Written as a hand would: the program itself could not write this id.
    testing::write_file(dir / (c.id + ".json"), proxy_storage::write_proxy_config_pretty(c).value());
    // The report pipe as proxy start hands it over: descriptor 3.
    const fs::path report = tmp_.path() / ("report-" + std::to_string(++n));
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    const int reader = ::open(report.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const fs::path log = tmp_.path() / ("worker-" + std::to_string(n) + ".log");
    testing::Child worker({"sh", "-c", "exec \"$0\" proxy-worker start --id \"$1\" 3>\"$2\"",
                           testing::binary_path().string(), c.id, report.string()},
                          options({{"PELKO_PROXY_START_REPORT_FD", "3"}}), log);
    if (row.refusal.empty()) {
      EXPECT_TRUE(testing::eventually(
          [&] {
            auto r = proxy_storage::load_proxy_config(c.id);
            return r && r->local_port && testing::wait_for_port(*r->local_port, 100ms);
          },
          testing::kPatience))
          << testing::read_file(log);
      ::close(reader);
      continue;
    }
    EXPECT_EQ(worker.wait(testing::kPatience), 1) << testing::read_file(log);
    std::string reported(4096, '\0');
    const ssize_t got = ::read(reader, reported.data(), reported.size());
    ::close(reader);
    reported.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    EXPECT_EQ(reported, row.refusal);
    const std::string text = testing::read_file(log);
    // Said once, without a repetition in parentheses.
    EXPECT_NE(text.find("Proxy server failed: " + row.refusal + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Proxy server listening"), std::string::npos) << text;
    fs::remove(dir / (c.id + ".json"));
  }
}

TEST_F(Lifecycle, WorkerAskedToEndExitsWithZero) {
  proxy_storage::ProxyConfig c;
  c.id = proxy_storage::generate_proxy_id();
  c.upstream_url = "DIRECT";
  ASSERT_TRUE(proxy_storage::save_proxy_config(c));
  testing::Child worker({testing::binary_path().string(), "proxy-worker", "start", "--id", c.id}, options(),
                        tmp_.path() / "worker.log");
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto r = proxy_storage::load_proxy_config(c.id);
        return r && r->local_port && testing::wait_for_port(*r->local_port, 100ms);
      },
      testing::kPatience));
  worker.signal(SIGTERM);
  EXPECT_EQ(worker.wait(testing::kPatience), 0) << testing::read_file(tmp_.path() / "worker.log");
}

// A caller that is no worker executable itself starts the worker the lookup
// finds beside it; stopping must reach that worker under each of the names
// the lookup may choose, also when the name is a link to another file.
TEST_F(Lifecycle, StopReachesWorkersStartedUnderEveryWorkerName) {
  // Two files: the caller (a copy) and the worker (the built one, or a copy
  // where no link can be made to it).
  const fs::path host = tmp_.path() / "hostapp";
  const fs::path worker_file = tmp_.path() / "worker-build";
  fs::copy_file(testing::binary_path(), host);
  std::error_code link_ec;
  fs::create_hard_link(testing::binary_path(), worker_file, link_ec);
  if (link_ec) fs::copy_file(testing::binary_path(), worker_file);
  ::chmod(host.c_str(), 0755);
  ::chmod(worker_file.c_str(), 0755);
  struct Row {
    std::string name;
    bool link;
  };
  const std::vector<Row> rows = {{"pelko-proxy-" + std::string(platform::kTargetTriple), false},
                                 {"vesk-proxy", false},
                                 {"pelko-proxy-core", true}};
  // A slow watchdog: only the stop can end the worker while the test looks.
  auto env = options({{"PELKO_PROXY_WATCHDOG_INTERVAL_MS", "600000"}});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name + (row.link ? " (link)" : ""));
    const fs::path dir = tmp_.path() / ("row" + std::to_string(i));
    fs::create_directory(dir);
    fs::create_hard_link(host, dir / "hostapp");
    if (row.link) {
      fs::create_symlink(worker_file, dir / row.name);
    } else {
      fs::create_hard_link(worker_file, dir / row.name);
    }
    auto started = run_process({(dir / "hostapp").string(), "proxy", "start"}, env);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const std::string id = nlohmann::json::parse(started.out)["id"];
    auto record = proxy_storage::load_proxy_config(id);
    ASSERT_TRUE(record && record->pid);
    const std::uint32_t pid = *record->pid;
    auto args = platform::process_cmdline(pid);
    ASSERT_TRUE(args && !args->empty());
    EXPECT_EQ(args->front(), (dir / row.name).string());

    auto stop = run_process({(dir / "hostapp").string(), "proxy", "stop", "--id", id}, env);
    EXPECT_EQ(stop.out, "{\"success\":true}\n");
    EXPECT_EQ(stop.err.find("is not its worker"), std::string::npos) << stop.err;
    // The stop returns once the worker has ended.
    EXPECT_TRUE(gone(pid));
    if (!gone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// Text a browser sends reaches the worker's log with its control characters
// escaped: a SOCKS5 name with CR LF and ESC cannot forge a record or drive
// a terminal.
TEST_F(Lifecycle, WorkerLogEscapesControlCharactersFromBrowsers) {
  auto answer = start_ok({"proxy", "start", "--local-protocol", "socks5"});
  const std::string id = answer["id"];
  auto fd = testing::connect_loopback(answer["localPort"].get<std::uint16_t>(), testing::kPatience);
  ASSERT_TRUE(testing::send_all(fd.get(), std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(testing::read_exact(fd.get(), 2), std::string("\x05\x00", 2));
  const std::string name = "evil\r\n\x1b[2Jforged";
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(name.size());
  request += name;
  request += std::string("\x00\x50", 2);
  ASSERT_TRUE(testing::send_all(fd.get(), request));
  testing::wait_closed(fd.get());

  const fs::path log = tmp_.path() / ("pelko-proxy-" + id + ".log");
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(log).find("forged:80") != std::string::npos; },
                                  testing::kPatience));
  const std::string text = testing::read_file(log);
  EXPECT_NE(text.find("evil\\x0d\n    \\x1b[2Jforged:80"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace pelko
