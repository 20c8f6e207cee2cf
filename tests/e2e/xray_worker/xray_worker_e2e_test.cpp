// `xray-worker start --config-path <record>` run as the host runs it: the
// built executable in a folder of its own with Xray-core beside it or in its
// "binaries" folder. Xray-core is either the stand-in built with these tests
// (xray_standin.cpp, which can also fail on demand) or Debian's v2ray behind
// a small wrapper script named "xray", carrying real traffic to a v2ray
// server on loopback.
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "platform/process_info.hpp"
#include "support/peers.hpp"
#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/worker.hpp"

namespace pelko::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kUser = "xuser";
constexpr const char* kPassword = "Inbound-Secret-42";
constexpr const char* kLinkSecret = "LinkSecret77";

// The executable in a folder of its own (a hard link, so that the running
// program finds its neighbours there) with Xray-core placed by `place`.
class Layout {
 public:
  enum class Xray { None, StandInInBinaries, V2rayWrapperBeside };

  explicit Layout(Xray xray) {
    exe_ = dir_.path() / "pelko-proxy";
    std::error_code ec;
    fs::create_hard_link(binary_path(), exe_, ec);
    if (ec) fs::copy_file(binary_path(), exe_);
    if (xray == Xray::StandInInBinaries) {
      fs::create_directory(dir_.path() / "binaries");
      fs::create_symlink(XRAY_STANDIN_PATH, dir_.path() / "binaries" / "xray");
    } else if (xray == Xray::V2rayWrapperBeside) {
      // v2ray reads the same document; only its command line differs.
      auto wrapper = dir_.path() / "xray";
      write_file(wrapper,
                 "#!/bin/sh\n"
                 "case \"$1\" in\n"
                 "  version) echo 'Xray 1.8.24 (v2ray 4.34 stand-in)'; exit 0 ;;\n"
                 "  run) [ \"$2\" = -c ] && exec v2ray -config \"$3\" ;;\n"
                 "esac\n"
                 "exit 2\n");
      fs::permissions(wrapper, fs::perms::owner_all);
    }
  }
  // A script named "xray" beside the executable: `version` runs the given
  // shell commands, `run` runs the stand-in.
  static std::unique_ptr<Layout> with_version_script(const std::string& version) {
    auto layout = std::make_unique<Layout>(Xray::None);
    write_file(layout->xray(), "#!/bin/sh\ncase \"$1\" in\n  version) " + version + " ;;\n  run) exec '" +
                                   std::string(XRAY_STANDIN_PATH) + "' \"$@\" ;;\nesac\nexit 2\n");
    fs::permissions(layout->xray(), fs::perms::owner_all);
    return layout;
  }
  const fs::path& exe() const { return exe_; }
  // Where a script named "xray" beside the executable goes.
  fs::path xray() const { return dir_.path() / "xray"; }
  fs::path dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  fs::path exe_;
};

const Layout& standin_layout() {
  static const Layout layout(Layout::Xray::StandInInBinaries);
  return layout;
}

std::string vmess_link(std::uint16_t port, const std::string& uuid) {
  nlohmann::ordered_json j = {{"v", "2"},   {"ps", "e2e"},    {"add", "127.0.0.1"}, {"port", std::to_string(port)},
                              {"id", uuid}, {"aid", "0"},     {"net", "tcp"},       {"type", "none"},
                              {"tls", ""},  {"scy", "auto"}};
  return "vmess://" + base64::encode(j.dump());
}

std::string trojan_link(std::uint16_t port) {
  return std::string("trojan://") + kLinkSecret + "@127.0.0.1:" + std::to_string(port) + "?security=none#t";
}

struct Record {
  std::string id = "xw1";
  std::string link = trojan_link(9);
  std::uint16_t port = 0;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

// One worker's surroundings: cache and temporary folders, its record at the
// standard place, its output.
class WorkerFiles {
 public:
  fs::path workers() const { return cache_.path() / "proxy_workers"; }
  fs::path record_path(const std::string& id) const { return workers() / ("xray_worker_" + id + ".json"); }
  fs::path runtime_path(const std::string& id) const { return workers() / ("xray_runtime_" + id + ".json"); }
  fs::path marker_path(const std::string& id) const { return workers() / ("xray_worker_" + id + ".stopped"); }
  fs::path log_path(const std::string& id) const { return workers() / ("xray_worker_" + id + ".log"); }
  fs::path lock_path(const std::string& id) const { return workers() / ("xray_worker_" + id + ".lock"); }
  fs::path out() const { return tmp_.path() / "worker.out"; }
  fs::path dump() const { return tmp_.path() / "standin.dump"; }

  void write_record(const Record& r) const {
    fs::create_directories(workers());
    nlohmann::ordered_json j = {{"id", r.id},         {"profile_id", "profile-1"}, {"vless_uri", r.link},
                                {"local_port", r.port}, {"username", kUser},       {"password", kPassword},
                                {"created_at", 1700000000}};
    for (const auto& [k, v] : r.extra.items()) j[k] = v;
    write_file(record_path(r.id), j.dump(2));
  }

  nlohmann::json read_record(const std::string& id) const {
    try {
      return nlohmann::json::parse(read_file(record_path(id)));
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  RunOptions options(const EnvMap& more = {}) const {
    EnvMap env = {{"XRAY_STANDIN_DUMP", dump().string()}, {"PELKO_PROXY_ADAPTER", std::nullopt}};
    for (const auto& [k, v] : more) env[k] = v;
    return worker_options(cache_.path(), tmp_.path(), env);
  }

  std::vector<std::string> argv(const Layout& layout, const std::string& id) const {
    return {layout.exe().string(), "xray-worker", "start", "--config-path", record_path(id).string()};
  }

  // The pid the stand-in ran under, from its dump; 0 when it never ran.
  std::uint32_t standin_pid() const {
    std::ifstream in(dump());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("pid ", 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(4)));
    }
    return 0;
  }

  bool ready(const std::string& id) const {
    auto r = read_record(id);
    return r.is_object() && r.value("ready", false);
  }

 private:
  TempDir cache_;
  TempDir tmp_;
};

std::vector<std::string> error_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" ERROR ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The output holds exactly one error line, and it reports `json`.
void expect_one_error(const std::string& output, const std::string& json) {
  auto lines = error_lines(output);
  ASSERT_EQ(lines.size(), 1u) << output;
  EXPECT_NE(lines[0].find("pelko_proxy] Xray worker failed: " + json), std::string::npos) << lines[0];
}

// The refusal of a start for an id whose worker has stopped.
std::string stopped_error(const WorkerFiles& files, const std::string& id) {
  return R"({"code":"XRAY_START_FAILED","params":{"detail":"Xray worker has stopped: its id )" + id +
         " is refused from now on (the stop marker " + files.marker_path(id).string() +
         R"( stays); start the new worker under a new id"}})";
}

void expect_no_secret(const std::string& output) {
  EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
  EXPECT_EQ(output.find(kLinkSecret), std::string::npos) << output;
}

// A worker run with the stand-in as Xray-core, its record at the standard place.
class XrayWorkerRun : public ::testing::Test {
 protected:
  XrayWorkerRun() { record.port = free_tcp_port(); }

  // Starts the worker (behind `prefix`, a program that runs it); true once
  // its record says it is ready.
  bool start(const EnvMap& env = {}, std::vector<std::string> prefix = {}) {
    files.write_record(record);
    const auto argv = files.argv(standin_layout(), record.id);
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    worker = Child(prefix, files.options(env), files.out());
    const bool ready = eventually([&] { return files.ready(record.id) || !worker.running(); }, kPatience) &&
                       files.ready(record.id);
    if (ready) xray_pid = files.read_record(record.id).value("xray_pid", 0u);
    return ready && xray_pid != 0;
  }

  // The worker's exit code; -1 when it did not end.
  int exit_code() {
    auto code = worker.wait(kPatience);
    return code ? *code : -1;
  }

  // Xray-core is gone and so are the worker's files, its id's lock included,
  // but for the stop marker.
  void expect_stopped() const {
    EXPECT_FALSE(process_alive(xray_pid));
    EXPECT_TRUE(fs::exists(files.marker_path(record.id)));
    EXPECT_FALSE(fs::exists(files.record_path(record.id)));
    EXPECT_FALSE(fs::exists(files.runtime_path(record.id)));
    EXPECT_FALSE(fs::exists(files.log_path(record.id)));
    EXPECT_FALSE(fs::exists(files.lock_path(record.id)));
  }

  WorkerFiles files;
  Record record;
  Child worker;
  std::uint32_t xray_pid = 0;
};

TEST_F(XrayWorkerRun, RunsXrayCoreUntilItsRecordIsRemoved) {
  // The log is the caller's; the worker removes it when it stops.
  fs::create_directories(files.workers());
  write_file(files.log_path(record.id), "caller's log\n");
  ASSERT_TRUE(start({{"HTTP_PROXY", "http://127.0.0.1:9"}, {"all_proxy", "socks5://127.0.0.1:9"}}))
      << read_file(files.out());

  auto stored = files.read_record(record.id);
  const auto worker_pid = static_cast<std::uint32_t>(worker.pid());
  EXPECT_EQ(stored["pid"], worker_pid);
  EXPECT_EQ(stored["pid_start_time"], *platform::process_start_time(worker_pid));
  EXPECT_EQ(stored["xray_pid_start_time"], *platform::process_start_time(xray_pid));
  EXPECT_EQ(stored["profile_id"], "profile-1");
  EXPECT_EQ(stored["created_at"], 1700000000);
  EXPECT_EQ(xray_pid, files.standin_pid());

  // The runtime configuration is private, and pinned to the resolved address.
  struct stat st {};
  ASSERT_EQ(::stat(files.runtime_path(record.id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto runtime = nlohmann::json::parse(read_file(files.runtime_path(record.id)));
  EXPECT_EQ(runtime["inbounds"][0]["port"], record.port);
  EXPECT_EQ(runtime["outbounds"][0]["settings"]["servers"][0]["address"], "127.0.0.1");
  EXPECT_FALSE(runtime["outbounds"][0]["streamSettings"]["sockopt"].contains("interface"));

  // Xray-core got no proxy settings, nothing on standard input and no descriptor
  // but the standard three.
  const std::string dump = read_file(files.dump());
  EXPECT_NE(dump.find("env NO_PROXY=*\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("env no_proxy=*\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("env HTTP_PROXY="), std::string::npos) << dump;
  EXPECT_EQ(dump.find("env all_proxy="), std::string::npos) << dump;
  EXPECT_NE(dump.find("stdin /dev/null\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("fd 3\n"), std::string::npos) << dump;

  fs::remove(files.record_path(record.id));
  EXPECT_EQ(exit_code(), 0) << read_file(files.out());
  expect_stopped();
  const std::string output = read_file(files.out());
  EXPECT_TRUE(error_lines(output).empty()) << output;
  expect_no_secret(output);

  // The stop marker stays: the same id cannot run again.
  files.write_record(record);
  auto again = run_process(files.argv(standin_layout(), record.id), files.options());
  EXPECT_EQ(again.exit_code, 1);
  expect_one_error(again.err, stopped_error(files, record.id));
  EXPECT_TRUE(fs::exists(files.record_path(record.id)));
}

TEST_F(XrayWorkerRun, StopsWhenTheBrowserIsGone) {
  Child browser({"sleep", "600"});
  const auto browser_pid = static_cast<std::uint32_t>(browser.pid());
  ASSERT_TRUE(eventually([&] { return platform::process_start_time(browser_pid).has_value(); }, kPatience));
  record.extra = {{"browser_pid", browser_pid},
                  {"browser_pid_start_time", *platform::process_start_time(browser_pid)}};
  ASSERT_TRUE(start()) << read_file(files.out());
  EXPECT_TRUE(worker.running());

  browser.signal(SIGKILL);
  browser.wait(kPatience);
  EXPECT_EQ(exit_code(), 0) << read_file(files.out());
  expect_stopped();
}

TEST_F(XrayWorkerRun, XrayCoreEndingFailsTheWorker) {
  ASSERT_TRUE(start()) << read_file(files.out());
  ::kill(static_cast<pid_t>(xray_pid), SIGKILL);
  EXPECT_EQ(exit_code(), 1);
  expect_one_error(read_file(files.out()), R"({"code":"XRAY_START_FAILED"})");
  expect_stopped();
}

TEST_F(XrayWorkerRun, XrayCoreDoesNotOutliveAKilledWorker) {
  ASSERT_TRUE(start()) << read_file(files.out());
  worker.signal(SIGKILL);
  worker.wait(kPatience);
  EXPECT_TRUE(eventually([&] { return !process_alive(xray_pid); }, kPatience));
}

// Under an open-file limit too low for it, the worker fails plainly (exit
// code 1) before it opens, writes or runs anything, and names the limit,
// whatever it is; it never ends without saying why. At the limit it names,
// it starts Xray-core and serves until its record is removed. (At 4 and
// below the sanitizers of the test build have no descriptor left.)
TEST_F(XrayWorkerRun, AnOpenFileLimitTooLowIsNamed) {
  if (!have_program("prlimit")) GTEST_SKIP() << "needs prlimit";
  const std::regex named(
      R"re(\] Xray worker failed: \{"code":"XRAY_START_FAILED","params":\{"detail":"the open-file limit \(([0-9]+)\) )re"
      R"re(is below the ([0-9]+) file descriptors an Xray worker needs: Too many open files \(os error 24\)"\}\}\n)re");
  files.write_record(record);
  const std::string written = read_file(files.record_path(record.id));
  std::string needed;
  for (unsigned limit : {5u, 8u, 16u}) {
    SCOPED_TRACE("--nofile=" + std::to_string(limit));
    std::vector<std::string> argv = {"prlimit", "--nofile=" + std::to_string(limit)};
    const auto worker_argv = files.argv(standin_layout(), record.id);
    argv.insert(argv.end(), worker_argv.begin(), worker_argv.end());
    auto r = run_process(argv, files.options());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, named)) << r.err;
    EXPECT_EQ(m[1].str(), std::to_string(limit));
    EXPECT_EQ(error_lines(r.err).size(), 1u) << r.err;
    needed = m[2].str();
  }
  // Nothing was run or written.
  EXPECT_EQ(files.standin_pid(), 0u);
  EXPECT_EQ(read_file(files.record_path(record.id)), written);
  EXPECT_FALSE(fs::exists(files.runtime_path(record.id)));
  EXPECT_FALSE(fs::exists(files.marker_path(record.id)));

  ASSERT_TRUE(start({}, {"prlimit", "--nofile=" + needed})) << read_file(files.out());
  fs::remove(files.record_path(record.id));
  EXPECT_EQ(exit_code(), 0) << read_file(files.out());
  expect_stopped();
}

// A second worker for a record whose worker runs is refused and changes
// nothing: the first one serves on.
TEST_F(XrayWorkerRun, ASecondWorkerForARunningRecordIsRefused) {
  ASSERT_TRUE(start()) << read_file(files.out());
  const std::string before = read_file(files.record_path(record.id));
  auto second = run_process(files.argv(standin_layout(), record.id), files.options());
  EXPECT_EQ(second.exit_code, 1);
  expect_one_error(second.err, R"({"code":"XRAY_START_FAILED","params":{"detail":"Xray worker already runs as process )" +
                                   std::to_string(worker.pid()) + R"("}})");
  EXPECT_EQ(read_file(files.record_path(record.id)), before);
  EXPECT_FALSE(fs::exists(files.marker_path(record.id)));
  // The refused worker leaves the running one's lock where it is.
  EXPECT_EQ(read_file(files.lock_path(record.id)), std::to_string(worker.pid()));
  EXPECT_EQ(files.standin_pid(), xray_pid);
  // Longer than two supervision periods: a first worker that lost its files would be gone by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(worker.running());
  EXPECT_TRUE(process_alive(xray_pid));
  EXPECT_TRUE(files.ready(record.id));

  fs::remove(files.record_path(record.id));
  EXPECT_EQ(exit_code(), 0) << read_file(files.out());
  expect_stopped();
}

// A copy of the record at another path names the same id: its worker is
// refused, and the first one's files stay, so the first one serves on.
TEST_F(XrayWorkerRun, ASecondWorkerForTheSameIdFromACopiedRecordIsRefused) {
  TempDir elsewhere;
  const fs::path copy = elsewhere.path() / "copy.json";
  files.write_record(record);
  fs::copy_file(files.record_path(record.id), copy);
  ASSERT_TRUE(start()) << read_file(files.out());
  const std::string before = read_file(files.record_path(record.id));
  auto second = run_process({standin_layout().exe().string(), "xray-worker", "start", "--config-path", copy.string()},
                            files.options());
  EXPECT_EQ(second.exit_code, 1);
  expect_one_error(second.err, R"({"code":"XRAY_START_FAILED","params":{"detail":"Xray worker already runs as process )" +
                                   std::to_string(worker.pid()) + R"("}})");
  EXPECT_EQ(read_file(files.record_path(record.id)), before);
  EXPECT_TRUE(fs::exists(files.runtime_path(record.id)));
  EXPECT_FALSE(fs::exists(files.marker_path(record.id)));
  EXPECT_EQ(files.standin_pid(), xray_pid);
  EXPECT_TRUE(worker.running());

  fs::remove(files.record_path(record.id));
  EXPECT_EQ(exit_code(), 0) << read_file(files.out());
  expect_stopped();
}

// A start whose Xray-core failed before it was ready can be run again for the
// same id once the cause is gone.
TEST_F(XrayWorkerRun, AStartThatNeverGotReadyCanBeRunAgain) {
  files.write_record(record);
  auto failed = run_process(files.argv(standin_layout(), record.id), files.options({{"XRAY_STANDIN_MODE", "exit-now"}}));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_FALSE(fs::exists(files.lock_path(record.id)));
  ASSERT_TRUE(start()) << read_file(files.out());
  EXPECT_TRUE(fs::exists(files.lock_path(record.id)));
  fs::remove(files.record_path(record.id));
  EXPECT_EQ(exit_code(), 0) << read_file(files.out());
  expect_stopped();
}

// SIGTERM (a system shutdown, or a caller ending the worker) and SIGINT end
// the worker as the removal of its record does, also while it waits for
// Xray-core to become ready.
TEST_F(XrayWorkerRun, EndingSignalsStopItLikeRemovingTheRecord) {
  struct Case {
    int signal;
    const char* name;
    bool ready;
  };
  for (const Case& c : {Case{SIGTERM, "SIGTERM", true}, Case{SIGINT, "SIGINT", true}, Case{SIGTERM, "SIGTERM", false}}) {
    record.id = std::string("xw-") + c.name + (c.ready ? "-ready" : "-starting");
    record.port = free_tcp_port();
    SCOPED_TRACE(record.id);
    xray_pid = 0;
    if (c.ready) {
      ASSERT_TRUE(start()) << read_file(files.out());
    } else {
      files.write_record(record);
      worker = Child(files.argv(standin_layout(), record.id), files.options({{"XRAY_STANDIN_MODE", "never-listen"}}),
                     files.out());
      ASSERT_TRUE(eventually(
          [&] {
            auto stored = files.read_record(record.id);
            if (stored.is_object() && stored["xray_pid"].is_number()) xray_pid = stored["xray_pid"];
            return xray_pid != 0 || !worker.running();
          },
          kPatience));
      ASSERT_NE(xray_pid, 0u) << read_file(files.out());
    }
    worker.signal(c.signal);
    EXPECT_EQ(exit_code(), 0) << read_file(files.out());
    expect_stopped();
    const std::string output = read_file(files.out());
    EXPECT_TRUE(error_lines(output).empty()) << output;
    EXPECT_NE(output.find(std::string("Received ") + c.name + "; Xray worker " + record.id + " stopping"),
              std::string::npos)
        << output;
  }
}

// An id may be as long as the worker's longest file name, its stop marker's,
// allows: at that length the worker runs, stops and leaves its marker, which
// refuses the id from then on. One byte more is refused at once, before
// anything is written.
TEST_F(XrayWorkerRun, IdsAsLongAsTheirFileNamesAllow) {
  for (std::size_t length : {235u, 236u, 237u, 238u}) {
    SCOPED_TRACE(length);
    record.id = std::string(length, 'i');
    record.port = free_tcp_port();
    xray_pid = 0;
    if (length <= 235) {
      ASSERT_TRUE(start()) << read_file(files.out());
      fs::remove(files.record_path(record.id));
      EXPECT_EQ(exit_code(), 0) << read_file(files.out());
      expect_stopped();
      files.write_record(record);
      auto again = run_process(files.argv(standin_layout(), record.id), files.options());
      EXPECT_EQ(again.exit_code, 1);
      expect_one_error(again.err, stopped_error(files, record.id));
      continue;
    }
    files.write_record(record);
    fs::remove(files.dump());
    const std::string before = read_file(files.record_path(record.id));
    auto r = run_process(files.argv(standin_layout(), record.id), files.options());
    EXPECT_EQ(r.exit_code, 1);
    expect_one_error(r.err, R"({"code":"XRAY_START_FAILED","params":{"detail":"the Xray worker id is )" +
                                std::to_string(length) + R"( bytes long; the worker's file names allow 235 at most"}})");
    EXPECT_EQ(read_file(files.record_path(record.id)), before);
    EXPECT_EQ(files.standin_pid(), 0u);
    for (const auto& entry : fs::directory_iterator(files.workers())) {
      if (entry.path().filename().string().find(record.id) == std::string::npos) continue;
      EXPECT_EQ(entry.path(), files.record_path(record.id));
    }
  }
}

// A stop marker that cannot be left (here a folder holds its place) fails the
// worker, however it was stopped: the id would not be refused from then on.
TEST_F(XrayWorkerRun, AStopMarkerThatCannotBeLeftFailsTheWorker) {
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "record removed");
    record.id = by_signal ? "xw-signal" : "xw-removed";
    record.port = free_tcp_port();
    ASSERT_TRUE(start()) << read_file(files.out());
    // The ready record is on disk a moment before its save is done.
    ASSERT_TRUE(eventually(
        [&] { return read_file(files.out()).find("Xray worker " + record.id + " ready") != std::string::npos; },
        kPatience));
    fs::create_directories(files.marker_path(record.id) / "inside");
    if (by_signal) {
      worker.signal(SIGTERM);
    } else {
      fs::remove(files.record_path(record.id));
    }
    EXPECT_EQ(exit_code(), 1) << read_file(files.out());
    // The output file gathers both runs: this run's part.
    const std::string output = read_file(files.out());
    expect_one_error(output.substr(output.find("Xray worker " + record.id + " ready")),
                     R"({"code":"XRAY_START_FAILED","params":{"detail":"cannot leave the stop marker )" +
                         files.marker_path(record.id).string() + R"j(: Is a directory (os error 21)"}})j");
    EXPECT_FALSE(process_alive(xray_pid));
    EXPECT_FALSE(fs::exists(files.record_path(record.id)));
    EXPECT_FALSE(fs::exists(files.runtime_path(record.id)));
    EXPECT_FALSE(fs::exists(files.lock_path(record.id)));
  }
}

// Failures before Xray-core is ready: one error line, exit code 1, no Xray-core
// left running, no credential in the output or on disk, and the files as the
// stage of the failure leaves them. Xray-core's configuration, which holds
// the inbound's password, never stays: a start that fails before the
// readiness wait leaves the record alone.
TEST(XrayWorkerE2E, RefusesBadInput) {
  enum class Files { Untouched, AsWritten, Deleted };
  static const Layout bare(Layout::Xray::None);
  // Found, but not a program that can be run.
  static const auto unrunnable = [] {
    auto layout = std::make_unique<Layout>(Layout::Xray::None);
    write_file(layout->xray(), "#!/nonexistent/interpreter\n");
    fs::permissions(layout->xray(), fs::perms::owner_all);
    return layout;
  }();
  struct Case {
    std::string name;
    std::string link;
    std::string error;
    Files files;
    EnvMap env = {};
    const Layout* layout = nullptr;  // the stand-in in "binaries" when not given
    bool stop_marker = false;
    std::string record_text = {};  // written in place of the record when set
    bool hold_port = false;
  };
  const std::string missing = "-";
  // {record} and {port} stand for the case's record path and inbound port,
  // {bare} for the folder of the layout without Xray-core, {standin} for the
  // stand-in as the worker finds it.
  const std::string invalid = R"({"code":"XRAY_START_FAILED","params":{"detail":"the Xray worker record {record} is not valid"}})";
  const std::string not_xray = R"(\"{standin} version\" answered )";
  const std::string expected = R"( Xray-core prints a line beginning with \"Xray \" and exits with 0"}})";
  const std::vector<Case> cases = {
      {"missing record", trojan_link(9),
       R"j({"code":"XRAY_START_FAILED","params":{"detail":"cannot read the Xray worker record {record}: No such file or directory (os error 2)"}})j",
       Files::Untouched, {}, nullptr, false, missing},
      {"port out of range", trojan_link(9), invalid, Files::Untouched, {}, nullptr, false,
       R"({"id":"xw1","vless_uri":"x","local_port":70000,"username":"u","password":"p"})"},
      {"id naming another folder", trojan_link(9), invalid, Files::Untouched, {}, nullptr,
       false, R"({"id":"../xw1","vless_uri":"x","local_port":1080,"username":"u","password":"p"})"},
      // About 200 KB, well inside the size limit of a record.
      {"deeply nested record", trojan_link(9), invalid, Files::Untouched, {}, nullptr, false,
       R"({"id":"xw1","vless_uri":"x","local_port":1080,"username":"u","password":"p","zzz":)" +
           std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"stopped before", trojan_link(9),
       R"({"code":"XRAY_START_FAILED","params":{"detail":"Xray worker has stopped: its id xw1 is refused from now on (the stop marker {marker} stays); start the new worker under a new id"}})",
       Files::Untouched, {}, nullptr, true},
      {"share link", std::string("trojan://") + kLinkSecret + "@127.0.0.1:443?bogus=1",
       R"({"code":"VLESS_CONFIG_INVALID","params":{"detail":"unsupported query parameter: bogus","reason":"parameter"}})",
       Files::Untouched},
      {"IPv6 server", std::string("vless://") + kUuid + "@[::1]:443",
       R"({"code":"XRAY_START_FAILED","params":{"detail":"No physical IPv4 endpoint"}})", Files::Untouched},
      // The detail says where Xray-core was looked for, or what it answered.
      {"no executable", trojan_link(9),
       R"({"code":"XRAY_UNAVAILABLE","params":{"detail":"Failed to locate 'xray' executable. Searched in: {bare}, {bare}/binaries"}})",
       Files::Untouched, {}, &bare},
      {"wrong version", trojan_link(9),
       R"({"code":"XRAY_UNAVAILABLE","params":{"detail":")" + not_xray + R"(\"xray 1.8.24\" with exit code 0;)" +
           expected,
       Files::Untouched, {{"XRAY_STANDIN_VERSION", "xray 1.8.24\n"}}},
      {"version fails", trojan_link(9),
       R"({"code":"XRAY_UNAVAILABLE","params":{"detail":")" + not_xray +
           R"(\"Xray 1.8.24 (Xray, Penetrates Everything.) Custom (go1.21 linux/amd64)\" with exit code 1;)" + expected,
       Files::Untouched, {{"XRAY_STANDIN_VERSION_RC", "1"}}},
      // Its version check gave no answer, so the start went on and failed
      // after the configuration was written.
      {"cannot be run", trojan_link(9),
       R"j({"code":"XRAY_START_FAILED","params":{"detail":"No such file or directory (os error 2)"}})j",
       Files::Untouched, {}, unrunnable.get()},
      {"exits at once", trojan_link(9),
       R"({"code":"XRAY_START_FAILED","params":{"detail":"Xray-core exited with code 23 before it was ready"}})",
       Files::Deleted, {{"XRAY_STANDIN_MODE", "exit-now"}}},
      {"port taken", trojan_link(9),
       R"j({"code":"XRAY_START_FAILED","params":{"detail":"the inbound port 127.0.0.1:{port} is taken: Address already in use (os error 98)"}})j",
       Files::AsWritten, {}, nullptr, false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerFiles files;
    Record record;
    record.link = c.link;
    Fd holder;
    if (c.hold_port) {
      holder = listen_loopback(record.port);
    } else {
      record.port = free_tcp_port();
    }
    if (c.record_text.empty()) {
      files.write_record(record);
    } else if (c.record_text != missing) {
      fs::create_directories(files.workers());
      write_file(files.record_path(record.id), c.record_text);
    }
    if (c.stop_marker) write_file(files.marker_path(record.id), "");
    const std::string before = c.record_text.empty() ? read_file(files.record_path(record.id)) : "";

    const Layout& layout = c.layout != nullptr ? *c.layout : standin_layout();
    auto r = run_process(files.argv(layout, record.id), files.options(c.env));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty()) << r.out;
    std::string error = c.error;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{record}", files.record_path(record.id).string()},
          {"{port}", std::to_string(record.port)},
          {"{marker}", files.marker_path(record.id).string()},
          {"{bare}", bare.dir().string()},
          {"{standin}", (standin_layout().dir() / "binaries" / "xray").string()}}) {
      for (auto at = error.find(name); at != std::string::npos; at = error.find(name, at + value.size())) {
        error.replace(at, name.size(), value);
      }
    }
    expect_one_error(r.err, error);
    expect_no_secret(r.err);
    if (auto pid = files.standin_pid()) {
      EXPECT_FALSE(process_alive(pid));
    }
    // Whenever the worker took its id's lock, it removed the file as it ended.
    EXPECT_FALSE(fs::exists(files.lock_path(record.id)));
    EXPECT_FALSE(fs::exists(files.runtime_path(record.id)));

    switch (c.files) {
      case Files::Untouched:
        if (c.record_text == missing) {
          EXPECT_FALSE(fs::exists(files.workers()));
        }
        if (!c.record_text.empty() && c.record_text != missing) {
          EXPECT_EQ(read_file(files.record_path(record.id)), c.record_text);
        }
        if (c.stop_marker) {
          EXPECT_EQ(read_file(files.record_path(record.id)), before);
        }
        if (c.record_text.empty() && !c.stop_marker) {
          // The record says which process tried, and that it never got ready.
          auto stored = files.read_record(record.id);
          EXPECT_TRUE(stored["pid"].is_number_unsigned());
          EXPECT_TRUE(stored["pid_start_time"].is_number());
          EXPECT_TRUE(stored["xray_pid"].is_null());
          EXPECT_EQ(stored["ready"], false);
          EXPECT_FALSE(fs::exists(files.marker_path(record.id)));
        }
        break;
      case Files::AsWritten:
        // Refused before the record was claimed: nothing changed.
        EXPECT_EQ(read_file(files.record_path(record.id)), before);
        EXPECT_FALSE(fs::exists(files.marker_path(record.id)));
        EXPECT_EQ(files.standin_pid(), 0u);
        break;
      case Files::Deleted:
        // A start that never got ready leaves no stop marker: the id may run again.
        EXPECT_NE(files.standin_pid(), 0u);
        EXPECT_FALSE(fs::exists(files.record_path(record.id)));
        EXPECT_FALSE(fs::exists(files.marker_path(record.id)));
        break;
    }
  }
}

// Xray-core's version check fails the start only on an answer: an exit code
// other than 0 or another text, from a run that ended by itself, also while
// a process it started still holds its output open. A check that runs out of
// PELKO_PROXY_VERSION_CHECK_MS (a busy machine) proves nothing: the worker
// says so and starts Xray-core, whose readiness then bounds the start.
// Whatever the check started ends with it.
TEST(XrayWorkerE2E, TheVersionCheckRefusesOnlyAnAnswer) {
  struct Case {
    std::string name;
    std::string version;  // shell commands; {left} is where a process the check starts writes its pid
    std::string limit_ms;
    std::string says;  // empty: the worker gets ready
  };
  const std::string leave = "sleep 603 & echo $! >'{left}'; ";
  const std::string no_answer = " WARN  pelko_proxy] Xray-core version check gave no answer: {xray} version did not "
                                "finish within 300 ms (PELKO_PROXY_VERSION_CHECK_MS sets the limit); the start goes "
                                "on without it\n";
  const std::vector<Case> cases = {
      {"answers after the limit", "sleep 6; echo 'Xray 1.8.24'", "300", ""},
      {"leaves a process running", leave + "exec sleep 60", "300", ""},
      {"wrong answer, output held open", leave + "echo 'Xray 1.8.24'; exit 3", "60000",
       R"({"code":"XRAY_UNAVAILABLE","params":{"detail":"\"{xray} version\" answered \"Xray 1.8.24\" with exit code 3; Xray-core prints a line beginning with \"Xray \" and exits with 0"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerFiles files;
    const fs::path left = files.out().parent_path() / "left.pid";
    auto fill = [&](std::string text, const std::string& xray) {
      for (const auto& [name, value] : {std::pair<std::string, std::string>{"{left}", left.string()}, {"{xray}", xray}}) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
          text.replace(at, name.size(), value);
        }
      }
      return text;
    };
    auto layout = Layout::with_version_script(fill(c.version, ""));
    Record record;
    record.port = free_tcp_port();
    files.write_record(record);
    Child worker(files.argv(*layout, record.id), files.options({{"PELKO_PROXY_VERSION_CHECK_MS", c.limit_ms}}),
                 files.out());
    EXPECT_TRUE(eventually([&] { return files.ready(record.id) || !worker.running(); }, kPatience));
    const std::string output = read_file(files.out());
    if (c.says.empty()) {
      EXPECT_TRUE(files.ready(record.id)) << output;
      EXPECT_NE(output.find(fill(no_answer, layout->xray().string())), std::string::npos) << output;
      fs::remove(files.record_path(record.id));
      auto code = worker.wait(kPatience);
      EXPECT_EQ(code, std::optional<int>(0)) << read_file(files.out());
    } else {
      auto code = worker.wait(kPatience);
      EXPECT_EQ(code, std::optional<int>(1)) << output;
      expect_one_error(read_file(files.out()), fill(c.says, layout->xray().string()));
      EXPECT_FALSE(fs::exists(files.runtime_path(record.id)));
    }
    const std::string pid = read_file(left);
    if (!pid.empty()) {
      const auto left_pid = static_cast<std::uint32_t>(std::stoul(pid));
      EXPECT_TRUE(eventually([&] { return !process_alive(left_pid); }, kPatience)) << "left running: " << pid;
      if (process_alive(left_pid)) ::kill(static_cast<pid_t>(left_pid), SIGKILL);
    }
  }
}

// A server that is neither loopback nor reachable without a physical adapter.
TEST(XrayWorkerE2E, NeedsAPhysicalAdapterForOtherServers) {
  std::size_t interfaces = 0;
  if (auto* names = ::if_nameindex()) {
    for (auto* n = names; n->if_index != 0; ++n) interfaces += std::string(n->if_name) != "lo";
    ::if_freenameindex(names);
  }
  if (interfaces != 0) GTEST_SKIP() << "needs a network namespace with only the loopback interface";
  WorkerFiles files;
  Record record;
  record.port = free_tcp_port();
  record.link = std::string("trojan://") + kLinkSecret + "@192.0.2.10:443";
  files.write_record(record);
  auto r = run_process(files.argv(standin_layout(), record.id), files.options());
  EXPECT_EQ(r.exit_code, 1);
  expect_one_error(r.err, R"({"code":"XRAY_START_FAILED","params":{"detail":"No physical network interface"}})");

  // Named as the physical adapter, lo is written into the outbound.
  record.id = "xw2";
  files.write_record(record);
  auto w = Child(files.argv(standin_layout(), record.id), files.options({{"PELKO_PROXY_ADAPTER", "lo"}}), files.out());
  ASSERT_TRUE(eventually([&] { return files.ready(record.id) || !w.running(); }, kPatience)) << read_file(files.out());
  auto runtime = nlohmann::json::parse(read_file(files.runtime_path(record.id)));
  const auto& outbound = runtime["outbounds"][0];
  EXPECT_EQ(outbound["settings"]["servers"][0]["address"], "192.0.2.10");
  EXPECT_EQ(outbound["streamSettings"]["sockopt"]["interface"], "lo");
  EXPECT_EQ(outbound["streamSettings"]["sockopt"]["tcpKeepAliveIdle"], 30);
}

// Xray-core that runs but whose inbound never lets the worker in: the
// readiness wait gives up after its deadline (15 s, here 2 s), says so and
// where the limit came from, ends Xray-core and removes the files, leaving
// no stop marker. Both workers run at the same time.
TEST(XrayWorkerE2E, GivesUpWhenTheInboundNeverAnswers) {
  struct Running {
    std::unique_ptr<WorkerFiles> files;
    Record record;
    Child child;
  };
  std::vector<Running> workers;
  for (const char* mode : {"never-listen", "reject-auth"}) {
    Running r{std::make_unique<WorkerFiles>(), Record{}, Child{}};
    r.record.port = free_tcp_port();
    r.files->write_record(r.record);
    r.child = Child(r.files->argv(standin_layout(), r.record.id),
                    r.files->options({{"XRAY_STANDIN_MODE", mode}, {"PELKO_PROXY_XRAY_READY_MS", "2000"}}),
                    r.files->out());
    workers.push_back(std::move(r));
  }
  for (auto& r : workers) {
    SCOPED_TRACE(r.files->out().string());
    auto code = r.child.wait(kPatience);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    const std::string output = read_file(r.files->out());
    expect_one_error(output, R"({"code":"XRAY_START_FAILED","params":{"detail":"Xray-core did not open its inbound 127.0.0.1:)" +
                                 std::to_string(r.record.port) +
                                 R"j( to the worker's credentials within 2 s (PELKO_PROXY_XRAY_READY_MS sets the limit)"}})j");
    expect_no_secret(output);
    auto pid = r.files->standin_pid();
    EXPECT_NE(pid, 0u);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(fs::exists(r.files->marker_path(r.record.id)));
    EXPECT_FALSE(fs::exists(r.files->record_path(r.record.id)));
    EXPECT_FALSE(fs::exists(r.files->lock_path(r.record.id)));
  }
}

// A readiness limit that is not whole milliseconds from 1 to 600000 is
// ignored, and the worker says so once, before anything else it does.
TEST(XrayWorkerE2E, AnIgnoredReadinessLimitIsNamed) {
  for (const std::string value : {"0", "abc", "-1", "600001"}) {
    SCOPED_TRACE(value);
    WorkerFiles files;
    // No record: the run fails at once, after the warning.
    auto r = run_process(files.argv(standin_layout(), "xw1"), files.options({{"PELKO_PROXY_XRAY_READY_MS", value}}));
    EXPECT_EQ(r.exit_code, 1);
    const std::string warning = " WARN  pelko_proxy] PELKO_PROXY_XRAY_READY_MS=\"" + value +
                                "\" ignored: not a whole number of milliseconds from 1 to 600000; using the default, "
                                "15000 ms\n";
    const auto at = r.err.find(warning);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("PELKO_PROXY_XRAY_READY_MS", at + warning.size()), std::string::npos) << r.err;
    EXPECT_LT(at, r.err.find("Xray worker failed: ")) << r.err;
  }
}

// A canned HTTP answer for every request.
void http_target(int fd) {
  read_until(fd, "\r\n\r\n");
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\nthrough v2ray, ok");
}

TEST(XrayWorkerE2E, CarriesTrafficThroughV2ray) {
  if (!have_program("v2ray") || !have_program("curl")) GTEST_SKIP() << "needs v2ray and curl";
  TempDir server_dir;
  const std::uint16_t server_port = free_tcp_port();
  nlohmann::json server = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"},
         {"port", server_port},
         {"protocol", "vmess"},
         {"settings", {{"clients", {{{"id", kUuid}, {"alterId", 0}}}}}}}}},
      {"outbounds", {{{"protocol", "freedom"}}}},
  };
  write_file(server_dir.path() / "server.json", server.dump());
  PeerProcess v2ray_server({"v2ray", "-config", (server_dir.path() / "server.json").string()}, server_port,
                           server_dir.path() / "server.log");
  ScriptedServer target(http_target);

  static const Layout layout(Layout::Xray::V2rayWrapperBeside);
  WorkerFiles files;
  Record record;
  record.port = free_tcp_port();
  record.link = vmess_link(server_port, kUuid);
  files.write_record(record);
  Child worker(files.argv(layout, record.id), files.options(), files.out());
  ASSERT_TRUE(eventually([&] { return files.ready(record.id) || !worker.running(); }, kPatience))
      << read_file(files.out());
  ASSERT_TRUE(files.ready(record.id)) << read_file(files.out());
  const auto xray_pid = files.read_record(record.id).value("xray_pid", 0u);

  const std::string proxy = std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(record.port);
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
  auto fetched = run_process({"curl", "-sS", "--max-time", "60", "--socks5-hostname", proxy, url});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err << read_file(files.out()) << v2ray_server.log();
  EXPECT_EQ(fetched.out, "through v2ray, ok");
  // The inbound wants the password.
  const std::string wrong = std::string(kUser) + ":wrong@127.0.0.1:" + std::to_string(record.port);
  EXPECT_NE(run_process({"curl", "-sS", "--max-time", "60", "--socks5-hostname", wrong, url}).exit_code, 0);

  fs::remove(files.record_path(record.id));
  auto code = worker.wait(kPatience);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << read_file(files.out());
  EXPECT_FALSE(process_alive(xray_pid));
  EXPECT_TRUE(fs::exists(files.marker_path(record.id)));
  EXPECT_FALSE(fs::exists(files.runtime_path(record.id)));
  const std::string output = read_file(files.out());
  EXPECT_TRUE(error_lines(output).empty()) << output;
  expect_no_secret(output);
}

}  // namespace
}  // namespace pelko::testing
