#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "proxy_runner/sidecar.hpp"
#include "proxy_runner/workers.hpp"
#include "support/test_support.hpp"

namespace pelko::proxy_runner {
namespace {

namespace fs = std::filesystem;

TEST(SidecarVersion, ParsesOnlyTheVersionLine) {
  struct Case {
    std::string out;
    std::optional<std::string> version;
  } cases[] = {{"pelko-proxy v0.30.0\n", "v0.30.0"},
               {"  pelko-proxy    v0.30.0  \r\n", "v0.30.0"},
               {"vesk-proxy v1.2.3", "v1.2.3"},
               {"ruxa-proxy v9", "v9"},
               {"pelko-proxy v0.30.0 extra", std::nullopt},
               {"pelko-proxy v0.30.0\nsecond line", std::nullopt},
               {"Pelko-proxy v0.30.0", std::nullopt},
               {"pelko-proxy", std::nullopt},
               {"", std::nullopt},
               {"pelko-proxy \xff", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_sidecar_version_line(c.out), c.version) << c.out;
}

TEST(SidecarVersion, CheckLimitSetting) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    milliseconds limit;
  } cases[] = {{nullptr, milliseconds(5000)}, {"", milliseconds(5000)},        {"60000", milliseconds(60000)},
               {"1", milliseconds(1)},        {"3600000", milliseconds(3600000)}, {"3600001", milliseconds(5000)},
               {"0", milliseconds(5000)},     {"-5", milliseconds(5000)},      {"5s", milliseconds(5000)},
               {" 100", milliseconds(5000)},  {"99999999999999999999", milliseconds(5000)}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version_check_limit(c.value), c.limit) << (c.value ? c.value : "(unset)");
  }
}

TEST(SidecarVersion, CodedErrors) {
  EXPECT_EQ(sidecar_missing_json().text(), R"({"code":"PROXY_SIDECAR_MISSING"})");
  EXPECT_EQ(sidecar_version_mismatch_json().text(), R"({"code":"PROXY_SIDECAR_VERSION_MISMATCH"})");
}

void write_script(const fs::path& p, const std::string& version_line, int code = 0) {
  fs::create_directories(p.parent_path());
  testing::write_file(p, "#!/bin/sh\necho '" + version_line + "'\nexit " + std::to_string(code) + "\n");
  ::chmod(p.c_str(), 0755);
}

TEST(SidecarLocation, PrefersMatchingVersionsAndFallsBackToTheFirst) {
  testing::TempDir dir;
  fs::path host = dir.path() / "host-app";
  testing::write_file(host, "");
  // Beside: an old version; in binaries: the right one.
  write_script(dir.path() / "pelko-proxy", "pelko-proxy v0.29.0");
  write_script(dir.path() / "binaries" / "pelko-proxy", "pelko-proxy v0.30.0");
  EXPECT_EQ(locate_sidecar_executable_from("pelko-proxy", host).value(), dir.path() / "binaries" / "pelko-proxy");
  // A matching "vesk-proxy" beside wins over everything else.
  write_script(dir.path() / "vesk-proxy", "vesk-proxy v0.30.0");
  EXPECT_EQ(locate_sidecar_executable_from("pelko-proxy", host).value(), dir.path() / "vesk-proxy");
  // Right version but a failing exit code does not match; the first found is returned.
  write_script(dir.path() / "vesk-proxy", "vesk-proxy v0.30.0", 1);
  write_script(dir.path() / "binaries" / "pelko-proxy", "pelko-proxy v0.28.0");
  EXPECT_EQ(locate_sidecar_executable_from("pelko-proxy", host).value(), dir.path() / "vesk-proxy");
}

TEST(SidecarLocation, SingleFileModeAndOtherNames) {
  testing::TempDir dir;
  // The running executable named like the worker is its own worker.
  fs::path self = dir.path() / "pelko-proxy";
  write_script(self, "pelko-proxy v0.1.0");
  EXPECT_EQ(locate_sidecar_executable_from("pelko-proxy", self).value(), self);
  // A directory with a candidate's name does not count; other names get no probe.
  fs::create_directories(dir.path() / "xray");
  fs::path host = dir.path() / "host-app";
  auto missing = locate_sidecar_executable_from("xray", host);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Failed to locate 'xray' executable. Searched in: " + dir.path().string() +
                                        ", " + (dir.path() / "binaries").string());
  write_script(dir.path() / "binaries" / "xray", "anything", 3);
  EXPECT_EQ(locate_sidecar_executable_from("xray", host).value(), dir.path() / "binaries" / "xray");
}

TEST(LogPruning, KeepsTheNewestAndRegisteredWorkers) {
  testing::TempDir dir;
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 25; ++i) {
    auto p = dir.path() / ("pelko-proxy-id" + std::to_string(i) + ".log");
    testing::write_file(p, "x");
    fs::last_write_time(p, now - std::chrono::minutes(100 - i));  // id24 newest
  }
  auto registered = dir.path() / "pelko-proxy-registered.log";
  testing::write_file(registered, "x");
  fs::last_write_time(registered, now - std::chrono::hours(1000));
  register_worker_process("registered", 424242);
  for (const char* other : {"PELKO-PROXY-id.log", "pelko-proxy-id.txt", "pelko-proxy-.log"}) {
    testing::write_file(dir.path() / other, "x");
    fs::last_write_time(dir.path() / other, now - std::chrono::hours(2000));
  }
  prune_stale_proxy_logs(dir.path(), 20);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(fs::exists(dir.path() / ("pelko-proxy-id" + std::to_string(i) + ".log")), i >= 5) << i;
  }
  EXPECT_TRUE(fs::exists(registered));
  EXPECT_TRUE(fs::exists(dir.path() / "PELKO-PROXY-id.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "pelko-proxy-id.txt"));
  // The empty id is a candidate too, and the oldest.
  EXPECT_FALSE(fs::exists(dir.path() / "pelko-proxy-.log"));
}

}  // namespace
}  // namespace pelko::proxy_runner
