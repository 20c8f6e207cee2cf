#include <gtest/gtest.h>

#include "proxy_server/watchdog.hpp"

namespace pelko::proxy_server {
namespace {

TEST(WatchdogInterval, ParsesMillisecondsWithFloorAndDefault) {
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    long long ms;
  } cases[] = {{nullptr, 15000}, {"250", 250},       {"+250", 250},   {"  250 ", 250},     {"0", 100},
               {"50", 100},      {"100", 100},       {"101", 101},    {"60000", 60000},    {"-5", 15000},
               {"1e3", 15000},   {"250ms", 15000},   {"", 15000},     {"+", 15000},        {"\xff", 15000},
               {"18446744073709551616", 15000},
               // Unicode white space around the number (U+00A0, U+3000) is trimmed too.
               {"\xC2\xA0" "250", 250}, {"250\xE3\x80\x80", 250}, {"\xE2\x80\x8B" "250", 15000}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_watchdog_interval(c.value), milliseconds(c.ms)) << (c.value ? c.value : "(unset)");
  }
  // The largest 64-bit value is valid: a very long period.
  EXPECT_GT(parse_watchdog_interval("18446744073709551615"), std::chrono::hours(24 * 365));
}

TEST(WatchdogExitRule, FileStemMustContainProxy) {
  EXPECT_TRUE(is_proxy_sidecar_path("/opt/app/pelko-proxy"));
  EXPECT_TRUE(is_proxy_sidecar_path("/opt/My-Proxy-Tool.bin"));
  EXPECT_TRUE(is_proxy_sidecar_path("/x/proxy"));
  EXPECT_TRUE(is_proxy_sidecar_path("/x/.proxy"));
  EXPECT_FALSE(is_proxy_sidecar_path("/x/tool.proxy"));
  EXPECT_FALSE(is_proxy_sidecar_path("/x/http_server_test"));
}

}  // namespace
}  // namespace pelko::proxy_server
