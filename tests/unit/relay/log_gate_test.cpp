#include <gtest/gtest.h>

#include "relay/log_gate.hpp"

namespace pelko::relay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LogGate, OneLinePerKeyEveryThirtySeconds) {
  auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1000);
  const std::string key = "gate-test-key";
  EXPECT_EQ(should_log_throttled_at(key, t0), std::make_pair(true, std::uint64_t{0}));
  EXPECT_EQ(should_log_throttled_at(key, t0 + seconds(1)), std::make_pair(false, std::uint64_t{1}));
  EXPECT_EQ(should_log_throttled_at(key, t0 + seconds(2)), std::make_pair(false, std::uint64_t{2}));
  EXPECT_EQ(should_log_throttled_at(key, t0 + milliseconds(29900)), std::make_pair(false, std::uint64_t{3}));
  EXPECT_EQ(should_log_throttled_at(key, t0 + seconds(30)), std::make_pair(true, std::uint64_t{3}));
  EXPECT_EQ(should_log_throttled_at(key, t0 + seconds(31)), std::make_pair(false, std::uint64_t{1}));
}

TEST(LogGate, PrunesStaleKeysOnlyAboveTheThreshold) {
  auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(2000);
  std::size_t before = log_gate_size();
  for (std::size_t i = 0; log_gate_size() < 2048; ++i) should_log_throttled_at("stale-" + std::to_string(i), t0);
  ASSERT_EQ(log_gate_size(), 2048u);
  // At 2048 nothing is pruned; the new key makes 2049.
  should_log_throttled_at("fresh-1", t0 + seconds(61));
  EXPECT_EQ(log_gate_size(), 2049u);
  // Above the threshold every key 60 s old or more goes before the lookup.
  should_log_throttled_at("fresh-2", t0 + seconds(61));
  EXPECT_LE(log_gate_size(), before + 2);
}

TEST(Redaction, ShowsSchemeHostAndNonDefaultPortOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "none"},
      {"DIRECT", "<redacted>"},
      {"direct", "<redacted>"},
      {"mailto:someone@example.com", "<redacted>"},
      {"http://user:secret@Proxy.Example.COM:8080/path?q=1#f", "http://proxy.example.com:8080"},
      {"http://user:secret@proxy.example.com:80/x", "http://proxy.example.com"},
      {"HTTPS://h.example:443", "https://h.example"},
      {"https://h.example:8443", "https://h.example:8443"},
      {"socks5://u:p@10.0.0.1:1080", "socks5://10.0.0.1:1080"},
      {"socks5://[::1]:1080", "socks5://[::1]:1080"},
      {"http://[2001:db8::1]:3128", "http://[2001:db8::1]:3128"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388", "ss://1.2.3.4:8388"},
      {"http://h.example:99999", "<redacted>"},
      {"not a url", "<redacted>"},
      // Hosts as browsers normalise them.
      {"http://0x7f.1:8080", "http://127.0.0.1:8080"},
      {"http://u:p@bücher.example:1/x", "http://xn--bcher-kva.example:1"},
      {" http:u:p@H.example:8080 ", "http://h.example:8080"},
      {"http://[2001:DB8:0:0::1]:3128", "http://[2001:db8::1]:3128"},
      {"socks5://Proxy.Example:1080", "socks5://Proxy.Example:1080"},
      {"http://a b:1", "<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_for_log(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelko::relay
