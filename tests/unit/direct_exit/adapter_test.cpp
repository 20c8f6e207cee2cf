// Adapter choice, virtual-adapter names, pinning, the settings and the dial back-off.

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "direct_exit/adapter.hpp"
#include "direct_exit/backoff.hpp"
#include "direct_exit/direct_exit.hpp"
#include "direct_fixtures.hpp"
#include "support/test_support.hpp"
#include "platform/netlink.hpp"

namespace pelko::direct_exit {
namespace {

// Checks the name rule alone. Matching ignores case, and a name counts as virtual when it holds a
// listed word anywhere, or when one of its words, split at blanks and punctuation, fits the word
// rule.
TEST(VirtualAdapterName, Table) {
  // The edges, traced: "wg12" has four characters and passes, while "wg123" has five and "wgsvc0"
  // six. "metadata" is not the word "meta", and "utun" fails because tun must start a word.
  // "docker0" and "virbr0" match neither the list nor the rule.
  const std::pair<const char*, bool> cases[] = {
      // Listed words, anywhere in the name.
      {"Wintun Userspace Tunnel", true}, {"TAP-Windows Adapter V9", true}, {"Cloudflare WARP", true},
      {"Netcharger", true}, {"my-tailscale0", true}, {"ZeroTier One", true}, {"sing-box", true},
      {"Meta TUN adapter", true}, {"hysteria2", true},
      // Word rule: "meta", tun*, tap*, wg with at most 4 characters.
      {"wg0", true}, {"WG-Office", true}, {"wg12", true}, {"Meta", true}, {"Tunnel adapter", true},
      {"tun0", true}, {"tap3", true}, {"office wg", true}, {"x.tunnel", true},
      {"wgsvc0", false}, {"metadata", false}, {"wg123", false},
      // Ordinary adapters.
      {"Ethernet", false}, {"eth0", false}, {"enp3s0", false}, {"wlp2s0", false}, {"docker0", false},
      {"virbr0", false}, {"br-lan", false}, {"", false}, {"Wi-Fi 2", false}, {"utun", false},
  };
  for (const auto& [name, virt] : cases) EXPECT_EQ(is_virtual_adapter_name(name), virt) << name;
}

// Builds a running interface with the given IPv4 addresses in order. The gateway flag defaults to
// true, so most rows differ only by their addresses.
platform::NetInterface itf(std::string name, std::vector<Ipv4> ips, bool gateway = true) {
  // The index is static, so it keeps counting across every call in the process and each interface
  // gets a distinct index. No test here compares these values.
  static std::uint32_t next_index = 2;
  platform::NetInterface i;
  i.name = std::move(name);
  i.index = next_index++;
  i.running = true;
  i.has_gateway = gateway;
  i.ipv4 = std::move(ips);
  return i;
}

TEST(AdapterChoice, Table) {
  using Ifs = std::vector<platform::NetInterface>;
  // Each excluded interface carries one cause alone: "corp0" only its tunnel flag, "eth1" only
  // running=false, and "eth7" only an alias holding a virtual word. So each rule is checked apart
  // from the name rule.
  auto loopback = itf("lo", {{127, 0, 0, 1}}, false);
  loopback.loopback = true;
  auto tunnel = itf("corp0", {{10, 8, 0, 2}});
  tunnel.tunnel = true;
  auto down = itf("eth1", {{192, 168, 5, 5}});
  down.running = false;
  auto aliased = itf("eth7", {{10, 6, 6, 6}});
  aliased.alias = "WireGuard Tunnel";

  // what labels the row; an empty expected means no adapter may be chosen.
  struct Case {
    const char* what;
    Ifs interfaces;
    std::optional<std::pair<std::string, Ipv4>> expected;
  };
  const Case cases[] = {
      {"public then private", {itf("eth0", {{203, 0, 113, 5}, {192, 168, 1, 20}})}, {{"eth0", {192, 168, 1, 20}}}},
      {"private then public", {itf("eth0", {{192, 168, 1, 20}, {203, 0, 113, 5}})}, {{"eth0", {192, 168, 1, 20}}}},
      {"last private wins", {itf("eth0", {{10, 0, 0, 2}, {192, 168, 1, 20}})}, {{"eth0", {192, 168, 1, 20}}}},
      {"CGNAT counts as private", {itf("eth0", {{203, 0, 113, 5}, {100, 64, 0, 9}})}, {{"eth0", {100, 64, 0, 9}}}},
      {"172.32 is not private", {itf("eth0", {{172, 16, 0, 1}, {172, 32, 0, 1}})}, {{"eth0", {172, 16, 0, 1}}}},
      {"gateway beats no gateway",
       {itf("lan", {{192, 168, 9, 9}}, false), itf("wan", {{203, 0, 113, 7}}, true)},
       {{"wan", {203, 0, 113, 7}}}},
      {"only an adapter without gateway", {itf("lan", {{192, 168, 9, 9}}, false)}, {{"lan", {192, 168, 9, 9}}}},
      {"link-local and fake addresses only", {itf("eth0", {{169, 254, 10, 1}, {198, 18, 0, 1}, {198, 19, 3, 3}})},
       std::nullopt},
      {"0.0.0.0 skipped", {itf("eth0", {{0, 0, 0, 0}, {198, 17, 0, 1}})}, {{"eth0", {198, 17, 0, 1}}}},
      {"loopback, tunnel, down and virtual names skipped",
       {loopback, tunnel, down, aliased, itf("wg0", {{192, 168, 7, 7}}), itf("tun2", {{10, 1, 1, 1}}),
        itf("eth0", {{203, 0, 113, 8}})},
       {{"eth0", {203, 0, 113, 8}}}},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = select_physical_adapter(c.interfaces);
    if (!c.expected) {
      // The message is streamed only when the check fails, that is when got holds an adapter, so
      // the dereference runs only then.
      EXPECT_FALSE(got) << c.what << ": got " << got->name;
      continue;
    }
    // ASSERT ends the whole test, so the lines below never read an empty result; the remaining
    // rows are then skipped.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->name, c.expected->first) << c.what;
    EXPECT_EQ(got->ipv4, c.expected->second) << c.what;
  }
}

// Queries the host's real interfaces, so it needs a loopback named "lo" whose first IPv4 address
// is 127.0.0.1.
TEST(Netlink, ListsLoopback) {
  auto list = platform::list_interfaces();
  ASSERT_TRUE(list.ok()) << list.error().text();
  auto lo = std::find_if(list->begin(), list->end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_FALSE(lo->tunnel);
  // The index must match the kernel's own index for the same name.
  EXPECT_EQ(lo->index, ::if_nametoindex("lo"));
  ASSERT_FALSE(lo->ipv4.empty());
  EXPECT_EQ(lo->ipv4.front(), (platform::Ipv4Octets{127, 0, 0, 1}));
}

class AdapterSnapshot : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_state(); }
};

TEST_F(AdapterSnapshot, NamedAdapterAndNoAdapter) {
  auto s = test::loopback_settings();
  // Naming the adapter yields lo, even though the automatic choice above skips loopback
  // interfaces.
  s.adapter = "lo";
  test::reset_state(s);
  auto a = physical_adapter_snapshot();
  ASSERT_TRUE(a);
  // A snapshot holds the name, the chosen IPv4 address and the interface index.
  EXPECT_EQ(*a, (PhysicalAdapter{"lo", {127, 0, 0, 1}, ::if_nametoindex("lo")}));
  // UDP sockets for DIRECT traffic bind to the adapter's address.
  EXPECT_EQ(physical_udp_bind_addr().address().to_string(), "127.0.0.1");

  test::reset_state();  // an interface that does not exist: no adapter
  EXPECT_FALSE(physical_adapter_snapshot());
  auto bind = physical_udp_bind_addr();
  // Without an adapter the bind address is the IPv4 wildcard with port 0, so the system picks
  // both.
  EXPECT_EQ(bind.address().to_string(), "0.0.0.0");
  EXPECT_EQ(bind.port(), 0);

  boost::asio::io_context ctx;
  udp::socket sock(ctx, udp::v4());
  // Pinning fails with the same text and kind as pinning to index 0 further down.
  auto pinned = pin_udp_socket_to_physical(sock);
  ASSERT_FALSE(pinned.ok());
  EXPECT_EQ(pinned.error().text(), "Missing physical interface");
  EXPECT_EQ(pinned.error().kind(), ErrorKind::AddrNotAvailable);
}

// A snapshot is reused until it is five seconds old. adapter_enumerations() counts scans and is
// compared against a saved start, because it keeps counting across tests.
TEST_F(AdapterSnapshot, ReusedForFiveSeconds) {
  auto s = test::loopback_settings();
  s.adapter = "lo";
  test::reset_state(s);
  auto before = adapter_enumerations();
  ASSERT_TRUE(physical_adapter_snapshot());
  advance_clock_for_tests(std::chrono::seconds(1));
  // Read again 1 s later, the result comes from the snapshot, so there is still only one scan.
  ASSERT_TRUE(physical_adapter_snapshot());
  EXPECT_EQ(adapter_enumerations(), before + 1);
  // Now 6 s after the scan, the snapshot has expired and this read scans again.
  advance_clock_for_tests(std::chrono::seconds(5));
  ASSERT_TRUE(physical_adapter_snapshot());
  EXPECT_EQ(adapter_enumerations(), before + 2);

  // No adapter is cached just the same.
  test::reset_state();
  before = adapter_enumerations();
  EXPECT_FALSE(physical_adapter_snapshot());
  // At 4.9 s the empty snapshot is still fresh. This read falls in its last second, so it starts
  // the background refresh checked next.
  advance_clock_for_tests(std::chrono::milliseconds(4900));
  EXPECT_FALSE(physical_adapter_snapshot());

  // Read in its last second, the snapshot is taken again on the refresher's
  // own thread: callers under steady use never find it expired and scan.
  EXPECT_TRUE(pelko::testing::eventually([&] { return adapter_enumerations() == before + 2; },
                                         pelko::testing::kPatience));
  // The refresh at 4.9 s restarted the five seconds, so this read still needs no scan.
  advance_clock_for_tests(std::chrono::seconds(1));  // 5.9 s after the first scan
  EXPECT_FALSE(physical_adapter_snapshot());
  EXPECT_EQ(adapter_enumerations(), before + 2);
}

// Out of descriptors the interfaces cannot be listed, which says nothing of
// the adapter: the snapshot taken last stands, however old, and the next one
// that can be taken replaces it.
TEST_F(AdapterSnapshot, TheLastStandsWhileTheInterfacesCannotBeListed) {
  auto s = test::loopback_settings();
  s.adapter = "lo";
  test::reset_state(s);
  const PhysicalAdapter lo{"lo", {127, 0, 0, 1}, ::if_nametoindex("lo")};
  ASSERT_EQ(physical_adapter_snapshot(), lo);
  const auto before = adapter_enumerations();
  {
    // While this guard lives no descriptor can be opened, so listing the interfaces fails.
    pelko::testing::NoFreeDescriptors none;
    advance_clock_for_tests(std::chrono::seconds(6));  // expired: this caller lists the interfaces
    // A failed listing keeps the old snapshot instead of reporting no adapter.
    EXPECT_EQ(physical_adapter_snapshot(), lo);
    advance_clock_for_tests(std::chrono::seconds(60));
    EXPECT_EQ(physical_adapter_snapshot(), lo);
  }
  // Neither failed listing counts as an enumeration.
  EXPECT_EQ(adapter_enumerations(), before);
  // With descriptors back, the expired snapshot is replaced by a successful scan, which is counted
  // once.
  advance_clock_for_tests(std::chrono::seconds(6));
  EXPECT_EQ(physical_adapter_snapshot(), lo);
  EXPECT_EQ(adapter_enumerations(), before + 1);
}

// Index 0 names no interface, so the call fails with AddrNotAvailable and logs nothing. A real
// index succeeds and logs one line.
TEST(Pinning, IndexZeroFailsWithoutLogging) {
  test::LogCapture logs;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The last argument is the label that the log line of a successful pin carries.
  auto r = pin_socket_to_interface(fd, 0, "TCP");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Missing physical interface");
  EXPECT_EQ(r.error().kind(), ErrorKind::AddrNotAvailable);
  EXPECT_TRUE(logs.records().empty());

  auto ok = pin_socket_to_interface(fd, ::if_nametoindex("lo"), "TCP");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  char name[IF_NAMESIZE] = {};
  socklen_t len = sizeof name;
  // Reads the device name back to confirm that the pin was made with SO_BINDTODEVICE.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");
  auto lines = logs.matching("DIRECT TCP pinned to ifIndex " + std::to_string(::if_nametoindex("lo")));
  EXPECT_EQ(lines.size(), 1u);
  ::close(fd);
}

// settings_from_env takes a lookup function instead of reading the process environment, so each
// case supplies its own map.
TEST(Settings, FromEnvironment) {
  auto from = [](std::map<std::string, std::string> env) {
    // The map is captured by value, so the returned pointers point into the lambda's own copy, not
    // into the argument of from.
    return settings_from_env([env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  };
  auto defaults = from({});
  EXPECT_EQ(defaults.dns_servers.size(), 3u);
  EXPECT_EQ(defaults.doh_servers.size(), 2u);
  EXPECT_FALSE(defaults.doh_server_name.empty());
  EXPECT_TRUE(defaults.system_resolver);
  EXPECT_FALSE(defaults.adapter);
  EXPECT_EQ(defaults.timeouts.connect_total, std::chrono::seconds(10));
  EXPECT_EQ(defaults.timeouts.connect_attempt, std::chrono::seconds(5));
  EXPECT_EQ(defaults.timeouts.udp_dns, std::chrono::seconds(2));
  EXPECT_EQ(defaults.timeouts.doh, std::chrono::seconds(4));

  auto s = from({{"PELKO_PROXY_DNS_SERVERS", " 127.0.0.1:5353, 127.0.0.2 ,bogus,127.0.0.3:0,127.0.0.4:70000"},
                 {"PELKO_PROXY_DOH_SERVERS", ""},
                 {"PELKO_PROXY_DOH_SERVER_NAME", " doh.test "},
                 {"PELKO_PROXY_CA_FILE", "/tmp/ca.pem"},
                 {"PELKO_PROXY_SYSTEM_RESOLVER", " OFF "},
                 {"PELKO_PROXY_ADAPTER", " lo "}});
  EXPECT_EQ(s.dns_servers, (std::vector<ServerAddr>{{{127, 0, 0, 1}, 5353}, {{127, 0, 0, 2}, 53}}));
  EXPECT_TRUE(s.doh_servers.empty());
  EXPECT_EQ(s.doh_server_name, "doh.test");
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
  EXPECT_FALSE(s.system_resolver);
  EXPECT_EQ(s.adapter, "lo");

  auto t = from({{"PELKO_PROXY_DOH_SERVERS", "127.0.0.9"}, {"PELKO_PROXY_SYSTEM_RESOLVER", "on"}});
  // A DoH server given without a port gets 443.
  EXPECT_EQ(t.doh_servers, (std::vector<ServerAddr>{{{127, 0, 0, 9}, 443}}));
  EXPECT_TRUE(t.system_resolver);
}

class DialBackoff : public ::testing::Test {
 protected:
  void SetUp() override { test::reset_state(); }
  // The remaining back-off in seconds, or 0 when there is none.
  static double remaining_s(std::string_view host) {
    auto r = direct_dial_backoff_remaining(host);
    return r ? std::chrono::duration<double>(*r).count() : 0.0;
  }
};

// The window doubles with each failure from 2 s and is capped at 30 s, so the fifth failure gives
// 30 instead of 32. The count keeps growing as windows end, because nothing clears it.
TEST_F(DialBackoff, WindowsGrowAndCapAtThirtySeconds) {
  const int windows[] = {2, 4, 8, 16, 30, 30, 30};
  for (int n = 0; n < 7; ++n) {
    record_direct_dial_failure("grow.test");
    // The test clock runs on with real time: margins of half a second and a
    // second keep a slow machine from moving the edges.
    EXPECT_NEAR(remaining_s("grow.test"), windows[n], 0.5) << "after " << n + 1 << " failures";
    // One second before the window's end the host is still backed off; one second later it is not.
    advance_clock_for_tests(std::chrono::seconds(windows[n]) - std::chrono::seconds(1));
    EXPECT_TRUE(direct_dial_backoff_remaining("grow.test"));
    advance_clock_for_tests(std::chrono::seconds(1));
    EXPECT_FALSE(direct_dial_backoff_remaining("grow.test")) << "after " << n + 1 << " failures";
  }
}

// Hosts are matched by their exact text, with no case folding and no trailing-dot removal.
TEST_F(DialBackoff, KeyIsTheExactHostText) {
  record_direct_dial_failure("example.com");
  EXPECT_TRUE(direct_dial_backoff_remaining("example.com"));
  EXPECT_FALSE(direct_dial_backoff_remaining("Example.com"));
  EXPECT_FALSE(direct_dial_backoff_remaining("example.com."));
  // A clear removes the entry, its failure count included.
  clear_direct_dial_failure("example.com");
  EXPECT_FALSE(direct_dial_backoff_remaining("example.com"));
  // After a clear the count starts again at one.
  record_direct_dial_failure("example.com");
  EXPECT_NEAR(remaining_s("example.com"), 2, 0.5);
}

TEST_F(DialBackoff, PrunesOldEntriesOnlyAboveTwoThousandFortyEight) {
  // 2048 entries: a new failure does not prune, so "old" keeps its count.
  record_direct_dial_failure("old");
  // "old" plus h1 to h2047 makes exactly 2048 entries.
  for (int i = 1; i < 2048; ++i) record_direct_dial_failure("h" + std::to_string(i));
  advance_clock_for_tests(std::chrono::seconds(61));
  // At 2048 entries nothing is pruned, so "old" reaches its second failure and a 4 s window,
  // though its entry is 61 s old.
  record_direct_dial_failure("old");
  EXPECT_NEAR(remaining_s("old"), 4, 0.5);  // the test clock runs on with real time

  // 2049 entries: the next failure first removes every entry 60 s old or older.
  record_direct_dial_failure("fresh");  // 2049
  advance_clock_for_tests(std::chrono::seconds(61));
  // With 2049 entries, all of them now at least 61 s old, the prune drops "old" too. This failure
  // counts as its first and gives 2 s.
  record_direct_dial_failure("old");
  EXPECT_NEAR(remaining_s("old"), 2, 0.5);
}

}  // namespace
}  // namespace pelko::direct_exit
