// The direct exit on a real adapter situation. Every test process runs in
// network and mount namespaces of its own (made in main), with:
//   eth9     a veth whose far end sits in a second namespace, the "network":
//            10.77.0.2/24, default route via 10.77.0.1 (metric 100); the far
//            side holds 10.88.0.5 (TCP peer), .53 (DNS) and .44 (DoH)
//   corpvpn  a TUN device held open by the test, owning the default route
//            (via 10.99.0.1, metric 10): the "VPN"
//   wg1      a veth with a gateway but a VPN-like name; eth5 likewise with a
//            VPN-like alias; lan0 a veth without gateway
// Nothing leaves these namespaces. Without root the tests are skipped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "direct_exit/direct_exit.hpp"
#include "direct_fixtures.hpp"
#include "platform/netlink.hpp"

namespace pelko::direct_exit {
namespace {

namespace asio = boost::asio;
using test::Fixture;

std::string g_skip_reason;  // empty: this process has its own namespaces

void sh(const std::string& cmd) {
  auto r = testing::run_process({"sh", "-c", cmd});
  if (r.exit_code != 0) throw std::runtime_error("'" + cmd + "' failed: " + r.err + r.out);
}

std::string sh_out(const std::string& cmd) { return testing::run_process({"sh", "-c", cmd}).out; }

// A file bind-mounted over a system file for the rest of the test.
class Overlay {
 public:
  Overlay(const std::filesystem::path& target, const std::string& content) : target_(target) {
    source_ = dir_.path() / target.filename();
    testing::write_file(source_, content);
    if (::mount(source_.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("mount over " + target.string() + ": " + std::strerror(errno));
    }
  }
  ~Overlay() { ::umount2(target_.c_str(), MNT_DETACH); }

 private:
  testing::TempDir dir_;
  std::filesystem::path target_, source_;
};

class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    test::reset_state();
  }

  void build_network() {
    far_ = testing::Child({"setpriv", "--pdeathsig", "KILL", "--", "unshare", "--net", "--", "sleep", "600"});
    const auto own = std::filesystem::read_symlink("/proc/self/ns/net");
    const auto far_ns = "/proc/" + std::to_string(far_.pid()) + "/ns/net";
    ASSERT_TRUE(testing::eventually(
        [&] {
          std::error_code ec;
          auto ns = std::filesystem::read_symlink(far_ns, ec);
          return !ec && ns != own;
        },
        testing::kPatience));
    far_prefix_ = {"nsenter", "--net=" + far_ns, "--"};
    const std::string in_far = "nsenter --net=" + far_ns + " -- ";

    sh("ip link add eth9 type veth peer name far0 && ip link set far0 netns " + std::to_string(far_.pid()));
    sh(in_far + "ip link set lo up");
    sh(in_far + "ip addr add 10.77.0.1/24 dev far0 && " + in_far + "ip link set far0 up");
    for (const char* ip : {"10.88.0.5", "10.88.0.53", "10.88.0.44"}) sh(in_far + "ip addr add " + ip + "/32 dev lo");
    sh("ip addr add 10.77.0.2/24 dev eth9 && ip link set eth9 up");
    sh("ip route add default via 10.77.0.1 dev eth9 metric 100");

    // Decoys: a gateway adapter with a VPN name, one with a VPN alias, and a
    // private adapter without gateway.
    sh("ip link add wg1 type veth peer name wg1p && ip link set wg1p up && ip addr add 192.168.50.2/24 dev wg1"
       " && ip link set wg1 up && ip route add default via 192.168.50.1 dev wg1 metric 200");
    sh("ip link add eth5 type veth peer name eth5p && ip link set eth5p up && ip addr add 172.16.5.2/24 dev eth5"
       " && ip link set eth5 alias 'Hiddify Tunnel' && ip link set eth5 up"
       " && ip route add default via 172.16.5.1 dev eth5 metric 300");
    sh("ip link add lan0 type veth peer name lan0p && ip link set lan0p up && ip addr add 192.168.60.2/24 dev lan0"
       " && ip link set lan0 up");
    // The VPN: a TUN device with carrier (this process holds it) and the best
    // default route. Made last, so that it would win its group were it not skipped.
    tun_fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun_fd_, 0) << std::strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "corpvpn", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(tun_fd_, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    sh("ip addr add 10.99.0.2/32 dev corpvpn && ip link set corpvpn up");
    sh("ip route add default via 10.99.0.1 dev corpvpn onlink metric 10");

    ASSERT_TRUE(testing::eventually([] { return sh_out("ip -br link show dev eth9").find("UP") != std::string::npos; },
                                    testing::kPatience));
  }

  void TearDown() override {
    if (tun_fd_ >= 0) ::close(tun_fd_);
  }

  Fixture far_fixture(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {test::python(), test::fixture_script(script).string()});
    return Fixture(args, far_prefix_);
  }

  static std::string peer_line(const std::string& host, std::uint16_t port) {
    std::string line;
    test::run([&]() -> asio::awaitable<void> {
      auto socket = co_await connect_direct_tcp(host, port);
      asio::streambuf buf;
      std::size_t n = co_await asio::async_read_until(socket, buf, '\n', asio::use_awaitable);
      line.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n) - 1);
    });
    return line;
  }

  static std::vector<std::string> resolve(const std::string& host) {
    std::vector<std::string> out;
    test::run([&]() -> asio::awaitable<void> {
      for (const auto& ep : co_await resolve_direct(host, 443)) out.push_back(ep.address().to_string());
    });
    return out;
  }

  static std::string resolve_error(const std::string& host) {
    return test::error_of([&]() -> asio::awaitable<void> { co_await resolve_direct(host, 443); });
  }

  testing::Child far_;
  std::vector<std::string> far_prefix_;
  int tun_fd_ = -1;
};

TEST_F(Netns, SnapshotPicksThePhysicalAdapter) {
  test::reset_state([] {
    auto s = test::loopback_settings();
    s.adapter.reset();  // the real choice
    return s;
  }());
  // Building the network may take seconds on a loaded machine; only the
  // test moves the clock here.
  freeze_clock_for_tests();
  EXPECT_FALSE(physical_adapter_snapshot());  // only lo so far; cached for 5 s
  build_network();
  advance_clock_for_tests(std::chrono::seconds(1));
  EXPECT_FALSE(physical_adapter_snapshot());
  advance_clock_for_tests(std::chrono::seconds(5));
  auto adapter = physical_adapter_snapshot();
  ASSERT_TRUE(adapter);
  EXPECT_EQ(*adapter, (PhysicalAdapter{"eth9", {10, 77, 0, 2}, ::if_nametoindex("eth9")}));
  EXPECT_EQ(physical_udp_bind_addr().address().to_string(), "10.77.0.2");

  // What the kernel told us about each interface.
  auto list = platform::list_interfaces();
  ASSERT_TRUE(list.ok());
  std::map<std::string, platform::NetInterface> by_name;
  for (const auto& i : *list) by_name[i.name] = i;
  EXPECT_TRUE(by_name["corpvpn"].tunnel);
  EXPECT_TRUE(by_name["corpvpn"].running);
  EXPECT_EQ(by_name["corpvpn"].kind, "tun");
  EXPECT_TRUE(by_name["corpvpn"].has_gateway);
  EXPECT_TRUE(by_name["eth9"].has_gateway);
  EXPECT_EQ(by_name["eth9"].kind, "veth");
  EXPECT_FALSE(by_name["eth9"].tunnel);
  EXPECT_TRUE(by_name["wg1"].has_gateway);
  EXPECT_EQ(by_name["eth5"].alias, "Hiddify Tunnel");
  EXPECT_FALSE(by_name["lan0"].has_gateway);

  // With the physical adapter down, the choice falls to the adapter without gateway.
  sh("ip link set eth9 down");
  advance_clock_for_tests(std::chrono::seconds(6));
  adapter = physical_adapter_snapshot();
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->name, "lan0");
}

TEST_F(Netns, DirectConnectLeavesThroughTheAdapterPastTheVpnRoute) {
  build_network();
  test::LogCapture logs;
  auto s = test::loopback_settings();
  s.adapter.reset();
  test::reset_state(s);
  auto peer = far_fixture("peer_echo.py", {"--bind", "10.88.0.5", "--port", "8080"});

  // Unpinned traffic to the far host goes into the VPN and gets nowhere.
  EXPECT_NE(sh_out("ip route get 10.88.0.5").find("dev corpvpn"), std::string::npos);
  int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8080);
  ::inet_pton(AF_INET, "10.88.0.5", &to.sin_addr);
  ::connect(plain, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd pfd{plain, POLLOUT, 0};
  int ready = ::poll(&pfd, 1, 300);
  int so_error = 0;
  socklen_t len = sizeof so_error;
  ::getsockopt(plain, SOL_SOCKET, SO_ERROR, &so_error, &len);
  EXPECT_TRUE(ready == 0 || so_error != 0) << "an unpinned connect reached the far host";
  ::close(plain);

  // The DIRECT connect is pinned to eth9 and bound to its address.
  EXPECT_EQ(peer_line("10.88.0.5", 8080), "PEER 10.77.0.2");
  EXPECT_EQ(logs.matching("DIRECT TCP pinned to ifIndex " + std::to_string(::if_nametoindex("eth9"))).size(), 1u);
}

TEST_F(Netns, PinnedUdpDnsThenConnectByName) {
  build_network();
  test::LogCapture logs;
  auto peer = far_fixture("peer_echo.py", {"--bind", "10.88.0.5", "--port", "8080"});
  auto dns = test::dns_fixture("answer", {"--record", "far.test=10.88.0.5"}, far_prefix_, "10.88.0.53", 53);
  auto s = test::loopback_settings();
  s.adapter.reset();
  s.dns_servers = {{{10, 88, 0, 53}, 53}};
  test::reset_state(s);

  EXPECT_EQ(peer_line("far.test", 8080), "PEER 10.77.0.2");
  auto queries = dns.lines("QUERY 10.77.0.2:");
  ASSERT_EQ(queries.size(), 1u) << dns.output();
  EXPECT_NE(queries[0].find(" far.test"), std::string::npos);
  const auto idx = std::to_string(::if_nametoindex("eth9"));
  EXPECT_EQ(logs.matching("DIRECT UDP pinned to ifIndex " + idx).size(), 1u);
  EXPECT_EQ(logs.matching("DIRECT TCP pinned to ifIndex " + idx).size(), 1u);
}

TEST_F(Netns, PinnedDohWhenUdpIsSilent) {
  build_network();
  test::Certs certs("doh.test");
  auto silent = test::dns_fixture("silent", {}, far_prefix_, "10.88.0.53", 53);
  auto doh = test::doh_fixture(certs, "answer", "10.88.0.5", false, far_prefix_, "10.88.0.44", 443);
  auto s = test::loopback_settings();
  s.adapter.reset();
  s.dns_servers = {{{10, 88, 0, 53}, 53}};
  s.doh_servers = {{{10, 88, 0, 44}, 443}};
  s.ca_file = certs.ca.string();
  test::reset_state(s);

  EXPECT_EQ(resolve("doh-far.test"), std::vector<std::string>{"10.88.0.5"});
  EXPECT_EQ(silent.lines("QUERY 10.77.0.2:").size(), 1u) << silent.output();
  EXPECT_EQ(doh.lines("REQUEST 10.77.0.2 GET /dns-query?dns=").size(), 1u) << doh.output();
}

TEST_F(Netns, SystemResolverIsTheLastStep) {
  build_network();
  Overlay hosts("/etc/hosts",
                "127.0.0.1 localhost\n10.88.0.5 sys.test\n198.18.0.9 fakeonly.test\nfd00::5 v6only.test\n");
  Overlay resolv("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  auto peer = far_fixture("peer_echo.py", {"--bind", "10.88.0.5", "--port", "8080"});
  auto nx = test::dns_fixture("answer", {}, far_prefix_, "10.88.0.53", 53);  // NXDOMAIN
  auto s = test::loopback_settings();
  s.adapter.reset();
  s.dns_servers = {{{10, 88, 0, 53}, 53}};
  s.system_resolver = true;
  test::reset_state(s);

  EXPECT_EQ(resolve("sys.test"), std::vector<std::string>{"10.88.0.5"});
  EXPECT_EQ(resolve("sys.test"), std::vector<std::string>{"10.88.0.5"});
  EXPECT_EQ(nx.lines("QUERY 10.77.0.2:").size(), 2u);  // system answers are not cached
  EXPECT_EQ(resolve_error("fakeonly.test"), "no real addresses for fakeonly.test (system DNS is fake-ip)");
  EXPECT_EQ(resolve_error("v6only.test"), "no real addresses for v6only.test (system DNS is fake-ip)");
  EXPECT_EQ(resolve_error("nosuch.test").rfind("failed to lookup address information: ", 0), 0u);
  EXPECT_EQ(peer_line("sys.test", 8080), "PEER 10.77.0.2");
}

TEST_F(Netns, AbandonedSystemLookupDoesNotHoldTheDeadline) {
  // The system resolver asks a server that never answers: its lookup takes
  // 5 s, the connect gives up after 0.8 s and does not wait for it.
  Overlay resolv("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
  auto silent = test::dns_fixture("silent", {}, {}, "127.0.0.1", 53);
  auto s = test::loopback_settings();
  s.system_resolver = true;
  s.timeouts.connect_total = std::chrono::milliseconds(800);
  test::reset_state(s);
  std::string err;
  std::chrono::steady_clock::duration took{};
  test::run([&]() -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    try {
      co_await connect_direct_tcp("hang.test", 80);
    } catch (const Error& e) {
      err = e.text();
    }
    took = std::chrono::steady_clock::now() - start;
  });
  EXPECT_EQ(err, "direct connect to hang.test:80 timed out after 0s");
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_FALSE(silent.lines("QUERY").empty());
}

}  // namespace
}  // namespace pelko::direct_exit

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts: private network and mount namespaces for this process.
  using pelko::direct_exit::g_skip_reason;
  if (::geteuid() != 0) {
    g_skip_reason = "needs root for network namespaces";
  } else if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    g_skip_reason = std::string("cannot create namespaces: ") + std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    g_skip_reason = std::string("cannot make mounts private: ") + std::strerror(errno);
  } else if (pelko::testing::run_process({"ip", "link", "set", "lo", "up"}).exit_code != 0) {
    g_skip_reason = "ip cannot configure the namespace";
  }
  return RUN_ALL_TESTS();
}
