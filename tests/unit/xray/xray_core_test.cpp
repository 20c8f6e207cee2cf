// Xray-core as the worker sees it: the version check and its once-per-process
// flag, the coded errors, the password probe of its inbound, pinning the
// outbound, and the owned child process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "direct_exit/settings.hpp"
#include "platform/child_process.hpp"
#include "platform/process_info.hpp"
#include "support/coro.hpp"
#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/worker.hpp"
#include "xray/probe.hpp"
#include "xray/xray_core.hpp"
#include "xray/xray_worker.hpp"

namespace pelko::xray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Only the start of the text matters: after leading whitespace, which may be multi-byte Unicode,
// it must begin with exactly "Xray" and a space, so "Xray " alone passes while "Xray",
// "Xray1.8.24" and a newline after "Xray" fail.
TEST(XrayCore, VersionOutput) {
  struct Case {
    std::string output;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Xray 1.8.24 (Xray, Penetrates Everything.) Custom\nA unified platform\n", true},
      {"\n\n\t Xray 1.8.4\n", true},
      {"\xC2\x85\xE3\x80\x80Xray 25.1.1", true},  // U+0085, U+3000
      {"Xray ", true},
      {"xray 1.8.24", false},
      {"XRAY 1.8.24", false},
      {"Xray\n1.8.24", false},
      {"Xray", false},
      {"Xray1.8.24", false},
      {"\xFFXray 1.8", false},
      {"", false},
      {"V2Ray 4.34.0", false},
  };
  // The output is streamed on failure so the failing case shows in the log.
  for (const auto& c : cases) EXPECT_EQ(is_xray_version_output(c.output), c.accepted) << c.output;
}

TEST(XrayCore, CodedErrors) {
  // With no detail the error carries only its code and no "params" object.
  EXPECT_EQ(xray_coded_error(kXrayUnavailable).text(), R"({"code":"XRAY_UNAVAILABLE"})");
  // An OS error's detail is its system message followed by the numeric errno, here 2 for ENOENT.
  EXPECT_EQ(xray_start_failed_json(Error::os(ENOENT)).text(),
            R"j({"code":"XRAY_START_FAILED","params":{"detail":"No such file or directory (os error 2)"}})j");
  // Quotes and the newline in the detail come back escaped inside the JSON string.
  EXPECT_EQ(xray_start_failed_json(Error::other("say \"hi\"\n")).text(),
            R"({"code":"XRAY_START_FAILED","params":{"detail":"say \"hi\"\n"}})");
}

// A folder holding a script named "xray" that counts its runs.
class ScriptedXray {
 public:
  // The script is made executable for the owner only, and every run first appends one "run" line
  // to the "count" file in the temp root, whichever folder the script sits in.
  explicit ScriptedXray(const std::string& body, bool in_binaries = false) {
    auto dir = in_binaries ? dir_.path() / "binaries" : dir_.path();
    fs::create_directories(dir);
    auto script = dir / "xray";
    write_file(script, "#!/bin/sh\necho run >> '" + (dir_.path() / "count").string() + "'\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    path_ = script;
  }
  // This path is never created; lookups are handed it as the running executable, so they search
  // its folder and that folder's "binaries".
  fs::path running_exe() const { return dir_.path() / "pelko-proxy"; }
  const fs::path& path() const { return path_; }
  // One newline per run, so the count equals the number of times the script was executed.
  std::size_t runs() const {
    auto text = read_file(dir_.path() / "count");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  TempDir dir_;
  fs::path path_;
};

// Only an answer refuses an executable, and the refusal says what it
// answered or where Xray-core was looked for. A check that gives no answer
// (here a signal ends it) lets the executable be used, unchecked: the next
// lookup asks again. One that answered right is not asked again.
TEST(XrayCore, LocatesAndChecksOncePerProcess) {
  // The verified flag lasts for the whole process, so it is cleared first to keep earlier tests
  // from skipping the check here.
  reset_xray_verified_for_tests();
  struct Case {
    std::string body;
    std::string answered;  // empty: no answer, the executable is used
  };
  const std::vector<Case> cases = {
      {"echo 'Xray 1.8.24'; exit 1", R"(\"Xray 1.8.24\" with exit code 1)"},
      {"echo 'xray 1.8.24'", R"(\"xray 1.8.24\" with exit code 0)"},
      {"echo 'Xray 1.8.24' >&2", "nothing on standard output with exit code 0"},
      {"kill -TERM $$", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedXray xray(c.body);
    auto found = locate_xray_executable_from(xray.running_exe());
    // The script sends itself SIGTERM and gives no answer, so the lookup succeeds unchecked; the
    // second lookup runs it again, giving 2 runs.
    if (c.answered.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().text();
      EXPECT_EQ(*found, xray.path());
      EXPECT_TRUE(locate_xray_executable_from(xray.running_exe()).ok());
      EXPECT_EQ(xray.runs(), 2u);
      continue;
    }
    ASSERT_FALSE(found.ok());
    // The detail quotes the command, what it answered (stdout text and exit code, or "nothing on
    // standard output"), and the rule it broke.
    EXPECT_EQ(found.error().text(), R"({"code":"XRAY_UNAVAILABLE","params":{"detail":"\")" + xray.path().string() +
                                        R"( version\" answered )" + c.answered +
                                        R"(; Xray-core prints a line beginning with \"Xray \" and exits with 0"}})");
  }
  TempDir empty;
  // With no script anywhere, the detail lists both searched folders in order: the executable's
  // folder, then its "binaries".
  auto none = locate_xray_executable_from(empty.path() / "pelko-proxy");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), R"({"code":"XRAY_UNAVAILABLE","params":{"detail":"Failed to locate 'xray' executable. )"
                                 "Searched in: " +
                                     empty.path().string() + ", " + (empty.path() / "binaries").string() + "\"}}");

  // Found in the "binaries" folder and checked; later lookups find it again
  // without running it.
  ScriptedXray good("echo '  Xray 1.8.24 (test)'; echo 'second line'", true);
  for (int i = 0; i < 3; ++i) {
    auto found = locate_xray_executable_from(good.running_exe());
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(*found, good.path());
  }
  // Three lookups but one run: after the first passing check the flag is set and the script is not
  // executed again.
  EXPECT_EQ(good.runs(), 1u);
  // Once checked, a later one is not asked; but it must still be there.
  ScriptedXray other("echo nonsense");
  // The script prints nonsense but is accepted because the flag is already set, and 0 runs proves
  // it was never executed.
  EXPECT_TRUE(locate_xray_executable_from(other.running_exe()).ok());
  EXPECT_EQ(other.runs(), 0u);
  // The flag skips only the check; a folder without the file still fails.
  EXPECT_FALSE(locate_xray_executable_from(empty.path() / "pelko-proxy").ok());
  // Cleared again so later tests in this process start unverified.
  reset_xray_verified_for_tests();
}

// --- the inbound probe --------------------------------------------------

XrayWorkerConfig probed(std::uint16_t port) {
  XrayWorkerConfig r;
  r.id = "p";
  r.local_port = port;
  r.username = "user";
  r.password = "secret";
  // This very process stands in for Xray-core.
  r.xray_pid = static_cast<std::uint32_t>(::getpid());
  // Pid and start time together identify the process, so a reused pid with another start time does
  // not match.
  r.xray_pid_start_time = platform::process_start_time(*r.xray_pid);
  return r;
}

void good_inbound(int fd) {
  // Any unexpected byte sequence makes the server return and close, which the probe must treat as
  // failure.
  if (testing::read_exact(fd, 3) != std::string("\x05\x01\x02", 3)) return;
  testing::send_all(fd, std::string("\x05\x02", 2));
  // 13 bytes: subnegotiation version, length 4, "user", length 6, "secret".
  if (testing::read_exact(fd, 13) != std::string("\x01\x04user\x06secret", 13)) return;
  testing::send_all(fd, std::string("\x01\x00", 2));
}

TEST(XrayProbe, AsksForThePasswordExchange) {
  struct Case {
    std::string name;
    std::function<void(int)> serve;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"accepts", good_inbound, true},
      {"no authentication chosen",
       [](int fd) {
         // The server picks no-authentication instead of the password method; the probe must
         // reject that even though the server would carry on.
         testing::read_exact(fd, 3);
         testing::send_all(fd, std::string("\x05\x00", 2));
         testing::read_exact(fd, 1);
       },
       false},
      {"credentials refused",
       [](int fd) {
         testing::read_exact(fd, 3);
         testing::send_all(fd, std::string("\x05\x02", 2));
         testing::read_exact(fd, 13);
         // A nonzero status in the reply means the credentials were refused.
         testing::send_all(fd, std::string("\x01\x01", 2));
       },
       false},
      {"closes after one byte",
       [](int fd) {
         testing::read_exact(fd, 3);
         // The reply is cut short after one byte, so the probe must fail on a short read.
         testing::send_all(fd, std::string("\x05", 1));
       },
       false},
      {"never answers", [](int fd) { testing::wait_closed(fd); }, false},
  };
  for (const auto& c : cases) {
    testing::ScriptedServer server(c.serve);
    auto record = probed(server.port());
    EXPECT_EQ(testing::run_co(probe_xray_socks_auth(record)), c.accepted) << c.name;
  }
  // Nothing listening.
  auto record = probed(testing::free_tcp_port());
  // A port with no listener must yield false, not an error thrown out of the coroutine.
  EXPECT_FALSE(testing::run_co(probe_xray_socks_auth(record)));
}

TEST(XrayProbe, ConnectsOnlyForTheRecordedProcess) {
  testing::ScriptedServer server(good_inbound);
  auto record = probed(server.port());
  auto no_pid = record;
  no_pid.xray_pid.reset();
  auto no_time = record;
  no_time.xray_pid_start_time.reset();
  auto other_start = record;
  *other_start.xray_pid_start_time += 1;
  auto gone = record;
  // This pid is used for the "gone" case, where no process with the recorded identity should
  // match.
  gone.xray_pid = 0x7ffffff0u;
  for (const auto* r : {&no_pid, &no_time, &other_start, &gone}) {
    EXPECT_FALSE(testing::run_co(probe_xray_socks_auth(*r)));
  }
  // Zero accepts shows each mismatched record was rejected before any connection was opened, not
  // after a failed exchange.
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_TRUE(testing::run_co(probe_xray_socks_auth(record)));
  // The unchanged record reaches the server exactly once.
  EXPECT_EQ(server.accepted(), 1);
}

// --- pinning the outbound ---------------------------------------------------

std::string pin(Json document) {
  // Errors thrown by the pinning coroutine become "error: " text so every case compares as one
  // string.
  try {
    testing::run_co(pin_xray_outbound(&document));
  } catch (const Error& e) {
    return "error: " + e.text();
  }
  // The dumped JSON lists object keys in sorted order, which the expected strings follow, e.g.
  // "interface" before "tcpKeepAliveIdle".
  return document.dump();
}

Json outbound_doc(Json settings, Json stream = nullptr) {
  Json outbound = {{"protocol", "vless"}, {"settings", std::move(settings)}};
  // A null stream leaves out "streamSettings", so the cases can test that pinning creates it.
  if (!stream.is_null()) outbound["streamSettings"] = std::move(stream);
  return Json{{"outbounds", Json::array({outbound})}};
}

TEST(XrayPin, RewritesTheServerAddress) {
  auto settings = direct_exit::default_settings();
  // "lo" is the adapter the expected "interface" values name.
  settings.adapter = "lo";
  direct_exit::set_settings_for_tests(settings);
  direct_exit::advance_clock_for_tests(std::chrono::seconds(10));  // no cached adapter choice
  const Json vnext = {{"vnext", Json::array({{{"address", "127.0.0.1"}, {"port", 443}}})}};
  const Json keepalive = {{"sockopt", {{"tcpKeepAliveIdle", 30}}}};
  struct Case {
    Json document;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Loopback servers are reached plainly: no interface.
      {outbound_doc(vnext, keepalive),
       R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":443}]},"streamSettings":{"sockopt":{"tcpKeepAliveIdle":30}}}]})"},
      {outbound_doc({{"servers", Json::array({{{"address", "127.9.8.7"}, {"port", 8388}}})}}),
       R"({"outbounds":[{"protocol":"vless","settings":{"servers":[{"address":"127.9.8.7","port":8388}]}}]})"},
      // Other servers leave through the adapter, whatever else sockopt holds.
      {outbound_doc({{"servers", Json::array({{{"address", "192.0.2.1"}, {"port", 1}}})}}, keepalive),
       R"({"outbounds":[{"protocol":"vless","settings":{"servers":[{"address":"192.0.2.1","port":1}]},"streamSettings":{"sockopt":{"interface":"lo","tcpKeepAliveIdle":30}}}]})"},
      {outbound_doc({{"servers", Json::array({{{"address", "192.0.2.1"}, {"port", 1}}})}}),
       R"({"outbounds":[{"protocol":"vless","settings":{"servers":[{"address":"192.0.2.1","port":1}]},"streamSettings":{"sockopt":{"interface":"lo"}}}]})"},
      {outbound_doc({{"vnext", Json::array({{{"address", "::1"}, {"port", 443}}})}}),
       "error: No physical IPv4 endpoint"},
      {outbound_doc({{"vnext", Json::array({{{"address", "198.18.0.1"}, {"port", 443}}})}}),
       "error: 198.18.0.1 is a VPN fake-ip, not a real address"},  // the resolver's own text
      // vnext wins whenever the key is there.
      {outbound_doc({{"vnext", nullptr}, {"servers", Json::array({{{"address", "127.0.0.1"}, {"port", 1}}})}}),
       "error: Missing VLESS endpoint"},
      {outbound_doc({{"servers", Json::array()}}), "error: Missing VLESS endpoint"},
      {outbound_doc({{"servers", Json::array({{{"address", 5}, {"port", 1}}})}}), "error: Missing VLESS endpoint"},
      {outbound_doc({{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", "1"}}})}}),
       "error: Missing VLESS port"},
      {outbound_doc({{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", -1}}})}}),
       "error: Missing VLESS port"},
  };
  for (const auto& c : cases) {
    // The input document is printed on failure to identify the case.
    EXPECT_EQ(pin(c.document), c.expected) << c.document.dump();
  }
  // Restores the shared settings so the "lo" adapter does not leak into other tests.
  direct_exit::set_settings_for_tests(direct_exit::default_settings());
}

// --- the owned child ------------------------------------------------------

TEST(OwnedChild, ReportsItsEndAndIsReapedWhenDropped) {
  // A missing executable is reported by start itself as ENOENT, not as a child that later exits.
  auto missing = platform::OwnedChild::start({"/nonexistent/xray", {"run"}, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  auto quick = platform::OwnedChild::start({"/bin/sh", {"-c", "exit 7"}, {}});
  ASSERT_TRUE(quick.ok()) << quick.error().text();
  std::optional<int> status;
  // try_wait does not block, so it is polled until it reports a raw wait status or patience runs
  // out.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto s = quick->try_wait();
        if (s.ok() && s.value()) status = *s.value();
        return status.has_value();
      },
      testing::kPatience));
  // The stored value is a raw wait status that must be decoded with the wait macros: exit code 7,
  // not a signal.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  // The status stays once reaped.
  auto again = quick->try_wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), status);

  std::uint32_t pid = 0;
  {
    auto sleeper = platform::OwnedChild::start({"/bin/sleep", {"600"}, {{"XRAY_CHILD_MARK", "1"}}});
    ASSERT_TRUE(sleeper.ok());
    pid = static_cast<std::uint32_t>(sleeper->pid());
    // A running child gives an ok result holding no status.
    auto running = sleeper->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running.value().has_value());
    EXPECT_TRUE(testing::process_alive(pid));
  }
  // Leaving the scope destroyed the OwnedChild, and the process is gone as soon as that returns,
  // so dropping it ends and reaps the child before returning.
  EXPECT_FALSE(testing::process_alive(pid));
}

}  // namespace
}  // namespace pelko::xray
