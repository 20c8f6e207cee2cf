// UDP ASSOCIATE: the choice of exit, the replies, and the relay datagram by
// datagram, DIRECT to loopback peers and through a scripted SOCKS5 upstream.

#include <malloc.h>

#include <cstddef>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <filesystem>
#include <unordered_set>

#include "direct_exit/backoff.hpp"
#include "direct_exit/settings.hpp"
#include "socks5_test_util.hpp"
#include "traffic/traffic_tracker.hpp"
#include "upstream/bypass_rules.hpp"
#include "upstream/upstream.hpp"

namespace pelko::socks5_local::testing {
namespace {

const Bytes kRefused = bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
const Bytes kFailure = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});

void use_adapter(const std::string& name) {
  direct_exit::DirectExitSettings s;
  s.system_resolver = false;
  s.adapter = name;
  direct_exit::set_settings_for_tests(s);
  direct_exit::clear_direct_dial_backoff();
  // A snapshot taken under earlier settings is stale from now on.
  direct_exit::advance_clock_for_tests(std::chrono::seconds(6));
}

relay::ConnectionSetup setup_with(std::optional<std::string> upstream,
                                         std::initializer_list<std::string> listed = {}, bool allowlist = false) {
  relay::ConnectionSetup s;
  s.upstream = std::move(upstream);
  s.bypass_rules = upstream::compile_bypass_rules({});
  s.blocklist.domains = std::make_shared<const std::unordered_set<std::string>>(listed);
  s.blocklist.allowlist = allowlist;
  return s;
}

// The answer a relay gives for a datagram from 127.0.0.1:port.
Bytes from_loopback(std::uint16_t port, const Bytes& payload) {
  return bytes({0, 0, 0, 1, 127, 0, 0, 1}) + port_bytes(port) + payload;
}

class UdpAssociate : public ::testing::Test {
 protected:
  void SetUp() override {
    use_adapter("lo");
    traffic::init_traffic_stats("proxy_1700000000_2", std::nullopt);
  }
  void TearDown() override {
    traffic::reset_traffic_stats_for_tests();
    upstream::set_upstream_timeouts_for_tests(upstream::UpstreamTimeouts{});
  }
  LogCapture logs_;
};

TEST(UdpClassify, UpstreamKinds) {
  const std::pair<std::optional<std::string>, UdpUpstreamKind> cases[] = {
      {std::nullopt, UdpUpstreamKind::Direct},
      {"DIRECT", UdpUpstreamKind::Direct},
      {"socks5://127.0.0.1:1080", UdpUpstreamKind::Socks5},
      {"SOCKS5://u:p@proxy.test", UdpUpstreamKind::Socks5},
      {"direct", UdpUpstreamKind::Unsupported},
      {"", UdpUpstreamKind::Unsupported},
      {"http://127.0.0.1:8080", UdpUpstreamKind::Unsupported},
      {"https://127.0.0.1:8443", UdpUpstreamKind::Unsupported},
      {"socks4://127.0.0.1:1080", UdpUpstreamKind::Unsupported},
      {"socks5h://127.0.0.1:1080", UdpUpstreamKind::Unsupported},
      {"ss://YWVzLTI1Ni1nY206cHc@127.0.0.1:8388", UdpUpstreamKind::Unsupported},
      {"not a url", UdpUpstreamKind::Unsupported},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_udp_upstream(text), kind) << text.value_or("<none>");
}

TEST(UdpExpectedSender, NamedFieldsRestrictTheSender) {
  const udp::endpoint browser(asio::ip::make_address("127.0.0.1"), 5000);
  const udp::endpoint other_port(asio::ip::make_address("127.0.0.1"), 5001);
  const udp::endpoint other_address(asio::ip::make_address("127.0.0.2"), 5000);
  struct Case {
    const char* host;
    std::uint16_t port;
    bool browser, other_port, other_address;
  };
  const Case cases[] = {
      {"0.0.0.0", 0, true, true, true},
      {"::", 0, true, true, true},
      {"localhost", 0, true, true, true},  // a name restricts nothing but the port
      {"localhost", 5000, true, false, true},
      {"0.0.0.0", 5000, true, false, true},
      {"127.0.0.1", 0, true, true, false},
      {"::ffff:127.0.0.1", 0, true, true, false},
      {"127.0.0.1", 5000, true, false, false},
      {"127.0.0.2", 0, false, false, true},
      // The relay is reached from 127.0.0.0/8 only: another address names no sender.
      {"192.168.1.5", 0, true, true, true},
      {"::1", 0, true, true, true},
  };
  for (const auto& c : cases) {
    const ExpectedSender e = expected_sender(c.host, c.port);
    EXPECT_EQ(e.admits(browser), c.browser) << c.host << ":" << c.port;
    EXPECT_EQ(e.admits(other_port), c.other_port) << c.host << ":" << c.port;
    EXPECT_EQ(e.admits(other_address), c.other_address) << c.host << ":" << c.port;
  }
}

// The peers an association sent to: nothing allocated until the first, the
// table grows as they come (every one still found after each growth), and
// it starts over once full.
TEST(UdpPeerSet, GrowsFromEmptyAndStartsOverWhenFull) {
  auto peer = [](std::size_t i) {
    return udp::endpoint(asio::ip::address_v4(0x0A000000u + static_cast<std::uint32_t>(i / 7)),
                         static_cast<std::uint16_t>(1000 + i % 7));
  };
  PeerSet peers;
  EXPECT_EQ(peers.slots(), 0u);
  EXPECT_FALSE(peers.contains(peer(0)));
  for (std::size_t i = 0; i < PeerSet::kMaxEntries; ++i) {
    peers.insert(peer(i));
    peers.insert(peer(i));  // once only
    ASSERT_EQ(peers.size(), i + 1);
    ASSERT_LE(2 * peers.size(), peers.slots());
    ASSERT_LE(peers.slots(), PeerSet::kMaxSlots);
    if ((i & (i + 1)) == 0 || i + 1 == PeerSet::kMaxEntries) {  // after every growth and at the end
      for (std::size_t j = 0; j <= i; ++j) ASSERT_TRUE(peers.contains(peer(j))) << i << " " << j;
      ASSERT_FALSE(peers.contains(peer(i + 1)));
    }
  }
  EXPECT_EQ(peers.slots(), PeerSet::kMaxSlots);
  peers.insert(udp::endpoint(asio::ip::make_address("::1"), 53));  // IPv6 is never admitted
  EXPECT_EQ(peers.size(), PeerSet::kMaxEntries);
  peers.insert(peer(PeerSet::kMaxEntries));
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers.contains(peer(PeerSet::kMaxEntries)));
  EXPECT_FALSE(peers.contains(peer(0)));
}

TEST_F(UdpAssociate, UpstreamsThatCannotCarryUdpAreRefused) {
  for (const std::string upstream : {"http://agent:hunter2@127.0.0.1:9", "socks5h://127.0.0.1:9", "direct"}) {
    Socks5Server server(setup_with(upstream));
    auto a = associate(server.port());
    EXPECT_EQ(a.reply, kRefused) << upstream;
    EXPECT_TRUE(closed_without_data(a.control.get()));
  }
  EXPECT_TRUE(logs_.eventually_contains(
      "SOCKS5 UDP ASSOCIATE refused: upstream (http://127.0.0.1:9) cannot carry UDP without leaking; Chromium will "
      "use proxied TCP"));
  EXPECT_TRUE(logs_.contains("SOCKS5 UDP ASSOCIATE refused: upstream (socks5h://127.0.0.1:9)"));
  EXPECT_TRUE(logs_.contains("SOCKS5 UDP ASSOCIATE refused: upstream (<redacted>)"));
  EXPECT_FALSE(logs_.contains("hunter2"));
}

TEST_F(UdpAssociate, DirectWithoutPhysicalAdapterFails) {
  use_adapter("pelko-none0");
  Socks5Server server(setup_with(std::nullopt));
  auto a = associate(server.port());
  EXPECT_EQ(a.reply, kFailure);
  EXPECT_TRUE(closed_without_data(a.control.get()));
  EXPECT_TRUE(logs_.eventually_contains("Cannot pin DIRECT UDP to physical interface: Missing physical interface"));
}

TEST_F(UdpAssociate, DirectRelaysDatagramByDatagram) {
  UdpEcho by_address, by_name;
  Socks5Server server(setup_with("DIRECT", {"blocked.test"}));
  auto a = associate(server.port());
  ASSERT_EQ(a.reply.size(), 10u);
  EXPECT_EQ(Bytes(a.reply.begin(), a.reply.begin() + 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
  ASSERT_NE(a.relay_port, 0);
  EXPECT_TRUE(logs_.eventually_contains("SOCKS5 UDP ASSOCIATE (direct) relaying on 127.0.0.1:" +
                                        std::to_string(a.relay_port)));

  // Every datagram answered, in order, byte for byte; sizes up to 60000.
  std::uint64_t sent = 0, received = 0;
  for (std::size_t size : {1, 2, 100, 512, 1400, 9000, 60000}) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
    a.send(UdpAssociation::datagram_v4(by_address.port(), payload));
    auto answer = a.receive();
    ASSERT_TRUE(answer) << size;
    EXPECT_TRUE(*answer == from_loopback(by_address.port(), text_bytes("echo:") + payload)) << size;
    sent += size;
    received += size + 5;
  }

  // A fragment is dropped, the next whole datagram goes through.
  const int before = by_address.received();
  a.send(UdpAssociation::datagram_v4(by_address.port(), text_bytes("frag"), 1));
  a.send(bytes({0, 0, 0, 1, 127, 0, 0, 1, 0}));  // shorter than its header
  a.send(bytes({0, 0, 0, 4}) + Bytes(16, 0) + port_bytes(by_address.port()) + text_bytes("v6"));  // IPv4 egress only
  a.send(UdpAssociation::datagram_name("blocked.test", by_address.port(), text_bytes("no")));
  a.send(UdpAssociation::datagram_v4(by_address.port(), text_bytes("whole")));
  auto answer = a.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, from_loopback(by_address.port(), text_bytes("echo:whole")));
  EXPECT_EQ(by_address.received(), before + 1);
  EXPECT_TRUE(logs_.eventually_contains("[blocklist] Blocked SOCKS5 UDP datagram to blocked.test"));
  sent += 5;
  received += 10;

  // A name: the loopback name needs no resolver. Another spelling of it
  // goes to the same place and is counted under the name as it was sent.
  a.send(UdpAssociation::datagram_name("localhost", by_name.port(), text_bytes("hi")));
  answer = a.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, from_loopback(by_name.port(), text_bytes("echo:hi")));
  a.send(UdpAssociation::datagram_name("LocalHost.", by_name.port(), text_bytes("yo")));
  answer = a.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, from_loopback(by_name.port(), text_bytes("echo:yo")));

  // Another local sender cannot use the association.
  Fd intruder = udp_socket();
  send_to(intruder.get(), UdpAssociation::datagram_v4(by_address.port(), text_bytes("mine")), a.relay_port);
  EXPECT_FALSE(recv_datagram(intruder.get(), 300ms));
  EXPECT_EQ(by_address.received(), before + 1);
  EXPECT_TRUE(logs_.eventually_contains("Dropped SOCKS5 UDP datagram from 127.0.0.1:" +
                                        std::to_string(local_port(intruder.get()))));

  // Only peers the association has sent to may answer through it.
  const std::uint16_t egress = by_address.last_sender_port();
  ASSERT_NE(egress, 0);
  send_to(intruder.get(), text_bytes("unsolicited"), egress);
  EXPECT_FALSE(a.receive(300ms));

  // Bytes on the control connection are ignored; its end ends the association.
  send_all(a.control.get(), text_bytes("noise"));
  a.send(UdpAssociation::datagram_v4(by_address.port(), text_bytes("still")));
  answer = a.receive();
  ASSERT_TRUE(answer);
  sent += 5;
  received += 10;
  a.control.reset();
  auto tracker = traffic::current_traffic_stats();
  ASSERT_TRUE(eventually([&] {
    auto d = tracker->domain("localhost");
    return d && d->bytes_received == 7;
  }));
  auto by_ip = tracker->domain("127.0.0.1");
  ASSERT_TRUE(by_ip);
  EXPECT_EQ(by_ip->request_count, 1u);
  EXPECT_EQ(by_ip->bytes_sent, sent);
  EXPECT_EQ(by_ip->bytes_received, received);
  EXPECT_EQ(tracker->domain("localhost")->request_count, 1u);
  EXPECT_EQ(tracker->domain("localhost")->bytes_sent, 2u);
  ASSERT_TRUE(tracker->domain("LocalHost."));
  EXPECT_EQ(*tracker->domain("LocalHost."), (traffic::DomainCounters{1, 2, 7}));
  EXPECT_FALSE(tracker->domain("blocked.test"));

  // The relay socket is gone with the association.
  a.send(UdpAssociation::datagram_v4(by_address.port(), text_bytes("late")));
  EXPECT_FALSE(a.receive(300ms));
  EXPECT_TRUE(eventually([&] { return server.finished() == 1; }));
}

// Heap bytes the process holds: the sanitizer's count in sanitizer builds.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

std::size_t open_descriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// An idle association holds its control connection and its relay socket:
// outward sockets come with the first datagram to their side, and receive
// buffers belong to the thread, not to the association, so one that has
// relayed a datagram and waits again holds little memory.
TEST_F(UdpAssociate, IdleAssociationsHoldLittle) {
  constexpr int kAssociations = 40;
  constexpr std::size_t kMostBytesEach = 32 * 1024;
  UdpEcho echo;
  Socks5Server server(setup_with("DIRECT"));
  {
    // A first association, used and closed, takes the thread's and the
    // process's first-use allocations out of the figures.
    auto first = associate(server.port());
    ASSERT_NE(first.relay_port, 0);
    first.send(UdpAssociation::datagram_v4(echo.port(), text_bytes("warm")));
    ASSERT_TRUE(first.receive());
  }
  ASSERT_TRUE(eventually([&] { return server.finished() == 1; }));

  const std::size_t fds_before = open_descriptors();
  const std::size_t heap_before = heap_in_use();
  std::vector<UdpAssociation> held;
  for (int i = 0; i < kAssociations; ++i) {
    held.push_back(associate(server.port()));
    ASSERT_NE(held.back().relay_port, 0);
  }
  ASSERT_TRUE(eventually(
      [&] { return logs_.count("SOCKS5 UDP ASSOCIATE (direct) relaying on") == kAssociations + 1u; }));
  // Two descriptors per association on the browser's side, two on the relay's.
  EXPECT_EQ(open_descriptors() - fds_before, 4u * kAssociations);

  for (auto& a : held) {
    a.send(UdpAssociation::datagram_v4(echo.port(), text_bytes("ping")));
    auto answer = a.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, from_loopback(echo.port(), text_bytes("echo:ping")));
  }
  const std::size_t heap_after = heap_in_use();
  const std::size_t per_association = heap_after > heap_before ? (heap_after - heap_before) / kAssociations : 0;
  RecordProperty("heap_bytes_per_association", static_cast<int>(per_association));
  EXPECT_LE(per_association, kMostBytesEach);
}

// A UDP socket bound to ip (a loopback address) on a free port.
Fd udp_bound(const std::string& ip) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = pelko::testing::ipv4_address(ip, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp bind failed");
  return fd;
}

// The sender named in UDP ASSOCIATE owns the association from the start: a
// local process that sends first is not taken for the browser.
TEST_F(UdpAssociate, OnlyTheNamedSenderIsAdmitted) {
  struct Case {
    const char* name;
    bool name_address;  // DST.ADDR 127.0.0.1 (else 0.0.0.0)
    bool name_port;     // DST.PORT the browser's port (else 0)
    const char* intruder_ip;
  };
  const Case cases[] = {
      {"address and port", true, true, "127.0.0.1"},
      {"port only", false, true, "127.0.0.1"},
      {"address only", true, false, "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpEcho echo;
    Socks5Server server(setup_with("DIRECT"));
    Fd browser = udp_socket();
    const std::uint16_t browser_port = local_port(browser.get());
    const Bytes named = bytes({1}) + (c.name_address ? bytes({127, 0, 0, 1}) : bytes({0, 0, 0, 0})) +
                        port_bytes(c.name_port ? browser_port : 0);
    auto a = associate(server.port(), named, std::move(browser));
    ASSERT_EQ(a.reply.size(), 10u);
    ASSERT_EQ(a.reply[1], 0);

    Fd intruder = udp_bound(c.intruder_ip);
    send_to(intruder.get(), UdpAssociation::datagram_v4(echo.port(), text_bytes("first")), a.relay_port);
    EXPECT_TRUE(logs_.eventually_contains("not the sender named in UDP ASSOCIATE"));
    a.send(UdpAssociation::datagram_v4(echo.port(), text_bytes("mine")));
    auto answer = a.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, from_loopback(echo.port(), text_bytes("echo:mine")));
    EXPECT_EQ(echo.received(), 1);
    EXPECT_FALSE(recv_datagram(intruder.get(), 100ms));
    logs_.clear();
  }
}

// A listed address is dropped in every spelling a datagram may carry it
// in: IPv4-mapped IPv6 bytes, or a name that spells the address.
TEST_F(UdpAssociate, ListedAddressIsDroppedInEverySpelling) {
  UdpEcho echo;
  Socks5Server server(setup_with(std::nullopt, {"127.0.0.1"}));
  auto a = associate(server.port());
  ASSERT_NE(a.relay_port, 0);
  a.send(bytes({0, 0, 0, 4}) + Bytes(10, 0) + bytes({0xff, 0xff, 127, 0, 0, 1}) + port_bytes(echo.port()) +
         text_bytes("mapped"));
  const std::vector<std::string> names = {"2130706433", "0x7f.1", "0177.0.0.1.", "[::ffff:7f00:1]"};
  for (const auto& name : names) a.send(UdpAssociation::datagram_name(name, echo.port(), text_bytes("name")));
  a.send(UdpAssociation::datagram_name("localhost", echo.port(), text_bytes("unlisted")));
  auto answer = a.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, from_loopback(echo.port(), text_bytes("echo:unlisted")));
  EXPECT_EQ(echo.received(), 1);
  EXPECT_TRUE(logs_.eventually_contains("[blocklist] Blocked SOCKS5 UDP datagram to ::ffff:127.0.0.1"));
  for (const auto& name : names) {
    EXPECT_TRUE(logs_.eventually_contains("[blocklist] Blocked SOCKS5 UDP datagram to " + name)) << name;
  }
}

TEST_F(UdpAssociate, AllowlistDropsUnlistedTargets) {
  UdpEcho echo;
  Socks5Server server(setup_with(std::nullopt, {"localhost"}, true));
  auto a = associate(server.port());
  ASSERT_NE(a.relay_port, 0);
  a.send(UdpAssociation::datagram_v4(echo.port(), text_bytes("x")));
  a.send(UdpAssociation::datagram_name("localhost", echo.port(), text_bytes("y")));
  auto answer = a.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, from_loopback(echo.port(), text_bytes("echo:y")));
  EXPECT_EQ(echo.received(), 1);
  EXPECT_TRUE(logs_.eventually_contains("[blocklist] Blocked SOCKS5 UDP datagram to 127.0.0.1"));
}

// An allowlist whose file did not load refuses every datagram, as it
// refuses every CONNECT, and lets the listed ones through once it loads.
TEST_F(UdpAssociate, AllowlistThatHasNotLoadedDropsEverything) {
  UdpEcho echo;
  pelko::testing::TempDir dir;
  const auto path = dir.path() / "later.txt";
  relay::ConnectionSetup s = setup_with(std::nullopt);
  s.blocklist = relay::open_dns_blocklist(path.string(), true, 10ms);
  Socks5Server server(std::move(s));
  auto a = associate(server.port());
  ASSERT_NE(a.relay_port, 0);
  a.send(UdpAssociation::datagram_v4(echo.port(), text_bytes("early")));
  EXPECT_TRUE(logs_.eventually_contains("[blocklist] Blocked SOCKS5 UDP datagram to 127.0.0.1"));
  pelko::testing::write_file(path, "127.0.0.1\n");
  EXPECT_TRUE(eventually([&] {
    a.send(UdpAssociation::datagram_v4(echo.port(), text_bytes("later")));
    return a.receive(200ms).has_value();
  }));
}

// A SOCKS5 server that grants one UDP association: the handshake on a
// thread, the relay side driven by the test through udp().
class ScriptedUpstream {
 public:
  // GrantUnspecified names the relay 0.0.0.0 (the server's own address).
  enum class Mode { GrantUnspecified, Silent };

  explicit ScriptedUpstream(Mode mode) : mode_(mode), udp_(udp_socket()) {
    listener_ = pelko::testing::listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUpstream() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    close_control();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int udp() const { return udp_.get(); }
  void close_control() {
    std::lock_guard lock(mutex_);
    if (control_.get() >= 0) ::shutdown(control_.get(), SHUT_RDWR);
  }
  Bytes greeting() {
    std::lock_guard lock(mutex_);
    return greeting_;
  }
  Bytes request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  std::pair<std::string, std::string> credentials() {
    std::lock_guard lock(mutex_);
    return {user_, password_};
  }

 private:
  void serve() {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    {
      std::lock_guard lock(mutex_);
      control_ = Fd(c);
    }
    set_timeout(c, 20s);
    Bytes head = recv_n(c, 2);
    if (head.size() != 2) return;
    Bytes methods = recv_n(c, head[1]);
    {
      std::lock_guard lock(mutex_);
      greeting_ = head + methods;
    }
    if (mode_ == Mode::Silent) {
      recv_n(c, 1);  // until the client gives up
      return;
    }
    if (std::find(methods.begin(), methods.end(), 2) != methods.end()) {
      send_all(c, bytes({5, 2}));
      Bytes v = recv_n(c, 2);
      if (v.size() != 2) return;
      Bytes user = recv_n(c, v[1]);
      Bytes plen = recv_n(c, 1);
      if (plen.size() != 1) return;
      Bytes pass = recv_n(c, plen[0]);
      {
        std::lock_guard lock(mutex_);
        user_.assign(user.begin(), user.end());
        password_.assign(pass.begin(), pass.end());
      }
      send_all(c, bytes({1, 0}));
    } else {
      send_all(c, bytes({5, 0}));
    }
    Bytes request = recv_n(c, 10);
    {
      std::lock_guard lock(mutex_);
      request_ = request;
    }
    send_all(c, bytes({5, 0, 0, 1, 0, 0, 0, 0}) + port_bytes(local_port(udp_.get())));
    recv_n(c, 1);  // holds the association until the client or the test ends it
  }

  Mode mode_;
  Fd udp_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  Fd control_;
  Bytes greeting_, request_;
  std::string user_, password_;
  std::thread thread_;
};

TEST_F(UdpAssociate, ThroughSocks5UpstreamNamesStayNames) {
  ScriptedUpstream upstream(ScriptedUpstream::Mode::GrantUnspecified);
  Socks5Server server(setup_with("socks5://us%20er:p%40ss@127.0.0.1:" + std::to_string(upstream.port())));
  auto a = associate(server.port());
  ASSERT_EQ(a.reply.size(), 10u);
  EXPECT_EQ(Bytes(a.reply.begin(), a.reply.begin() + 8), bytes({5, 0, 0, 1, 127, 0, 0, 1}));
  EXPECT_TRUE(logs_.eventually_contains("SOCKS5 UDP ASSOCIATE (via SOCKS5 upstream) relaying on 127.0.0.1:" +
                                        std::to_string(a.relay_port)));
  EXPECT_EQ(upstream.greeting(), bytes({5, 2, 0, 2}));
  EXPECT_EQ(upstream.credentials(), (std::pair<std::string, std::string>{"us er", "p@ss"}));
  EXPECT_EQ(upstream.request(), bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));

  // The granted relay was 0.0.0.0: datagrams go to the server's address. A
  // name goes as a name; RSV is cleared.
  Bytes query = bytes({0xAB, 0xCD, 0, 3, 9}) + text_bytes("name.test") + port_bytes(53) + text_bytes("q1");
  a.send(query);
  auto got = recv_datagram(upstream.udp());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, bytes({0, 0, 0, 3, 9}) + text_bytes("name.test") + port_bytes(53) + text_bytes("q1"));
  const std::uint16_t association_port = got->second;

  // Answers: a source named by the upstream becomes 0.0.0.0 with its port;
  // IPv4 and IPv6 sources keep theirs; fragments are dropped.
  send_to(upstream.udp(), bytes({0, 0, 0, 3, 8}) + text_bytes("src.test") + port_bytes(5353) + text_bytes("a1"),
          association_port);
  auto answer = a.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, bytes({0, 0, 0, 1, 0, 0, 0, 0, 0x14, 0xE9}) + text_bytes("a1"));
  send_to(upstream.udp(), bytes({0, 0, 1, 1, 192, 0, 2, 7, 0, 53}) + text_bytes("frag"), association_port);
  send_to(upstream.udp(), bytes({0, 0, 0, 1, 192, 0, 2, 7, 0, 53}) + text_bytes("a2"), association_port);
  answer = a.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, bytes({0, 0, 0, 1, 192, 0, 2, 7, 0, 53}) + text_bytes("a2"));
  Bytes v6_source = bytes({0, 0, 0, 4}) + Bytes(15, 0) + bytes({1}) + port_bytes(53) + text_bytes("a3");
  send_to(upstream.udp(), v6_source, association_port);
  answer = a.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, v6_source);

  // An IP target goes out in the address form.
  a.send(bytes({0, 0, 0, 1, 192, 0, 2, 7, 0, 53}) + text_bytes("q2"));
  got = recv_datagram(upstream.udp());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, bytes({0, 0, 0, 1, 192, 0, 2, 7, 0, 53}) + text_bytes("q2"));

  // Another spelling of a name goes out as the name the list judged, and is
  // counted under the name as the browser sent it.
  a.send(bytes({0, 0, 0, 3, 10}) + text_bytes("Name.TEST.") + port_bytes(53) + text_bytes("q3"));
  got = recv_datagram(upstream.udp());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, bytes({0, 0, 0, 3, 9}) + text_bytes("name.test") + port_bytes(53) + text_bytes("q3"));

  // The upstream ends its association: the browser's ends with it.
  upstream.close_control();
  EXPECT_TRUE(closed_without_data(a.control.get()));
  auto tracker = traffic::current_traffic_stats();
  ASSERT_TRUE(eventually([&] { return tracker->domain("src.test").has_value(); }));
  EXPECT_EQ(tracker->domain("name.test")->request_count, 1u);
  EXPECT_EQ(tracker->domain("name.test")->bytes_sent, 2u);
  ASSERT_TRUE(tracker->domain("Name.TEST."));
  EXPECT_EQ(tracker->domain("Name.TEST.")->request_count, 1u);
  EXPECT_EQ(tracker->domain("Name.TEST.")->bytes_sent, 2u);
  EXPECT_EQ(tracker->domain("src.test")->bytes_received, 2u);
  EXPECT_EQ(tracker->domain("192.0.2.7")->bytes_received, 2u);
  EXPECT_EQ(tracker->domain("192.0.2.7")->bytes_sent, 2u);
  EXPECT_EQ(tracker->domain("::1")->bytes_received, 2u);
  EXPECT_FALSE(logs_.contains("p@ss"));
}

TEST_F(UdpAssociate, UpstreamThatDoesNotGrantIsRefused) {
  upstream::UpstreamTimeouts short_handshake;
  short_handshake.handshake = std::chrono::milliseconds(300);
  upstream::set_upstream_timeouts_for_tests(short_handshake);
  {
    ScriptedUpstream silent(ScriptedUpstream::Mode::Silent);
    Socks5Server server(setup_with("socks5://127.0.0.1:" + std::to_string(silent.port())));
    const auto begin = std::chrono::steady_clock::now();
    auto a = associate(server.port());
    EXPECT_EQ(a.reply, kRefused);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
    EXPECT_EQ(silent.greeting(), bytes({5, 1, 0}));
    EXPECT_TRUE(logs_.eventually_contains(
        "SOCKS5 upstream did not grant UDP ASSOCIATE (upstream SOCKS5 UDP ASSOCIATE handshake timed out); refusing "
        "so Chromium uses proxied TCP"));
  }
  // Nothing listens at the upstream's address.
  const std::uint16_t closed = free_port();
  Socks5Server server(setup_with("socks5://127.0.0.1:" + std::to_string(closed)));
  auto a = associate(server.port());
  EXPECT_EQ(a.reply, kRefused);
  EXPECT_TRUE(closed_without_data(a.control.get()));
  EXPECT_TRUE(logs_.eventually_contains("SOCKS5 upstream did not grant UDP ASSOCIATE (Connection refused"));
}

}  // namespace
}  // namespace pelko::socks5_local::testing
