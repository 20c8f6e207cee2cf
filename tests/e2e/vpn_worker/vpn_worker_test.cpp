// The VPN worker end to end: `pelko-proxy vpn-worker start` as the host runs
// it, against a real wireguard-go peer in a network namespace the test
// creates, joined to the test's own namespace by a veth pair:
//
//   test namespace (10.202.0.1)  ==veth==  peer namespace (10.202.0.2,
//     worker: SOCKS5 on 127.0.0.1            wireguard-go on :51820, tunnel
//     tunnel address 10.98.0.2 (user space)  address 10.98.0.1 with HTTP :8080,
//                                            TCP echo :7778, sink :7779,
//                                            UDP echo :7777, DNS :53)
//
// Needs root (skipped otherwise).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "support/peers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/vpn_worker.hpp"
#include "support/wg_peer.hpp"

namespace {

using namespace std::chrono_literals;
namespace t = pelko::testing;
namespace fs = std::filesystem;

const std::string kPeerIp = "10.98.0.1";
const std::string kWorkerIp = "10.98.0.2";
const std::string kPeerIp6 = "fd98::1";
const std::string kPeerOuterIp = "10.202.0.2";
constexpr std::uint16_t kWgPort = 51820;

std::string g_skip_reason;

using Keys = t::WgKeys;

// The peer's namespace with wireguard-go and the servers behind it.
struct PeerSide {
  t::WgPeer wg{t::WgPeerOptions{"vw", "10.202.0", {kPeerIp + "/24", kPeerIp6 + "/64"}, kWgPort}};
  std::unique_ptr<t::ReadyProcess> servers;

  PeerSide() {
    const auto script = t::source_dir() / "tests/e2e/vpn_worker/peer_servers.py";
    servers = std::make_unique<t::ReadyProcess>(
        std::vector<std::string>{t::python(), script.string(), kPeerIp, "hole.test=10.98.0.77", "ip6=" + kPeerIp6,
                                 "six.test=" + kPeerIp6, "loop.test=127.0.0.1"},
        wg.in_ns(),
        wg.dir() / "servers.log");
  }
  const Keys& keys() const { return wg.keys(); }
  void allow(const Keys& client, const std::string& allowed_ips) { wg.add_peer(client.public_text, allowed_ips); }
};

PeerSide* g_peer = nullptr;

// A worker started as the host starts it: a record and a WireGuard file in a
// cache folder of its own.
struct Worker : t::VpnWorker {
  static std::string wireguard_file(const Keys& own, const std::string& peer_public, const std::string& endpoint,
                                    const std::string& address = kWorkerIp + "/32") {
    return t::VpnWorker::wireguard_file(own, peer_public, endpoint, address, kPeerIp);
  }

  // `address` is the WireGuard file's Address list, `allowed` what the peer
  // routes to this worker; `prefix` runs the worker (prlimit, for one).
  explicit Worker(PeerSide& peer, const std::string& worker_id = "vw_test",
                  const std::string& address = kWorkerIp + "/32", const std::string& allowed = kWorkerIp + "/32",
                  std::vector<std::string> prefix = {})
      : t::VpnWorker(peer.wg, {worker_id, address, allowed, kPeerIp, std::move(prefix), {}}) {}
};

Worker* g_worker = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A namespace of this test's own: parallel runs of this binary each set
    // up the same addresses without meeting.
    g_skip_reason = t::enter_own_network_namespace();
    if (!g_skip_reason.empty()) return;
    for (const char* program : {"wireguard-go", "wg", "curl", "setpriv"}) {
      if (!t::have_program(program)) {
        g_skip_reason = std::string("needs ") + program;
        return;
      }
    }
    if (t::run_process({t::python(), "-c", "import dnslib"}).exit_code != 0) {
      g_skip_reason = "needs python3-dnslib";
      return;
    }
    g_peer = new PeerSide();
    g_worker = new Worker(*g_peer);
  }
  void TearDown() override {
    if (g_worker) {
      // No key of either side may appear in what the worker logged.
      const auto out = g_worker->output();
      EXPECT_EQ(out.find(g_worker->keys.private_text), std::string::npos);
      EXPECT_EQ(out.find(g_peer->keys().private_text), std::string::npos);
    }
    delete g_worker;
    delete g_peer;
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// --- SOCKS5 client ---------------------------------------------------------

// A request for an IPv4 or IPv6 address (ATYP 1 or 4, by the text's form).
std::string address_request(std::uint8_t cmd, const std::string& ip, std::uint16_t port) {
  const bool v6 = ip.find(':') != std::string::npos;
  std::uint8_t bytes[16] = {};
  ::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), bytes);
  std::string r = {5, static_cast<char>(cmd), 0, static_cast<char>(v6 ? 4 : 1)};
  r.append(reinterpret_cast<const char*>(bytes), v6 ? 16 : 4);
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xFF);
  return r;
}

std::string name_request(std::uint8_t cmd, const std::string& name, std::uint16_t port) {
  std::string r = {5, static_cast<char>(cmd), 0, 3, static_cast<char>(name.size())};
  r += name;
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xFF);
  return r;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Socks {
  t::Fd fd;
  std::string reply;
};

// Greeting and request in one write; the 10-byte reply (or what came before
// the close). To the shared worker unless `port` names another.
Socks socks(const std::string& request, std::uint16_t port = 0) {
  Socks s{t::connect_loopback(port ? port : g_worker->port), {}};
  t::set_socket_timeouts(s.fd.get(), 60s);
  t::send_all(s.fd.get(), std::string("\x05\x01\x00", 3) + request);
  const auto greeting = t::read_exact(s.fd.get(), 2);
  if (greeting != std::string("\x05\x00", 2)) {
    s.reply = "greeting:" + hex(greeting);
    return s;
  }
  s.reply = t::read_exact(s.fd.get(), 10);
  return s;
}

std::string success_reply(std::uint16_t port = 0) {
  if (!port) port = g_worker->port;
  return std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(port >> 8) +
         static_cast<char>(port & 0xFF);
}


std::string failure(std::uint8_t rep) { return std::string("\x05", 1) + static_cast<char>(rep) + std::string("\x00\x01\0\0\0\0\0\0", 8); }

class VpnWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    ASSERT_TRUE(g_worker->child.running()) << g_worker->output();
  }
  void TearDown() override {
    if (g_worker) {
      EXPECT_TRUE(g_worker->child.running()) << g_worker->output();
    }
  }
  static std::string curl(const std::string& url) {
    auto r = t::run_process({"curl", "-sS", "--max-time", "60", "--socks5-hostname",
                             "127.0.0.1:" + std::to_string(g_worker->port), url});
    return r.exit_code == 0 ? r.out : "curl failed: " + r.err;
  }
};

// --- Tests -----------------------------------------------------------------

TEST_F(VpnWorker, RecordGetsTheListenerAddressAndKeepsOtherFields) {
  const auto text = t::read_file(g_worker->record_path());
  EXPECT_NE(text.find("\"local_url\": \"socks5://127.0.0.1:" + std::to_string(g_worker->port) + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"vpn_id\": \"vpn-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"pid\": null"), std::string::npos) << text;
  // The worker logs this line right after it wrote the record.
  EXPECT_TRUE(t::eventually(
      [] { return g_worker->output().find("[vpn-worker] SOCKS5 server listening on 127.0.0.1:") != std::string::npos; },
      t::kPatience))
      << g_worker->output();
}

TEST_F(VpnWorker, CurlFetchesByNameThroughTheTunnel) {
  for (const std::string& host : std::vector<std::string>{"echo.test", "a", "ab", "ECHO.test.", kPeerIp}) {
    SCOPED_TRACE(host);
    EXPECT_NE(curl("http://" + host + ":8080/hello").find("hello from behind the tunnel"), std::string::npos);
  }
}

// Sends `datagram` to the relay until an answer comes back (the tunnel may
// still be settling), within 30 s; true with the answer in `answer`.
template <typename Address>
bool udp_exchange(int fd, const Address& relay, const std::string& datagram, std::string& answer) {
  return t::eventually(
      [&] {
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        answer.assign(buf, static_cast<std::size_t>(n));
        return true;
      },
      30s);
}

// Sends `data` to an echo server behind `fd` from a second thread, half-closes,
// and returns all that came back.
std::string echo_through(int fd, const std::string& data) {
  std::thread writer([&] {
    t::send_all(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  auto back = t::read_to_end(fd);
  writer.join();
  return back;
}

TEST_F(VpnWorker, LargeEchoKeepsEveryByte) {
  auto s = socks(address_request(1, kPeerIp, 7778));
  ASSERT_EQ(hex(s.reply), hex(success_reply()));
  const auto data = t::random_bytes<std::string>(16u << 20, 7);
  const auto back = echo_through(s.fd.get(), data);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

TEST_F(VpnWorker, HalfClosePassesBothWays) {
  // The client's FIN reaches the sink, which answers only then; its answer and
  // its own FIN come back.
  auto s = socks(name_request(1, "echo.test", 7779));
  ASSERT_EQ(hex(s.reply), hex(success_reply()));
  const auto data = t::random_bytes<std::string>(1u << 20, 3);
  ASSERT_TRUE(t::send_all(s.fd.get(), data));
  ::shutdown(s.fd.get(), SHUT_WR);
  const auto answer = t::read_to_end(s.fd.get());
  EXPECT_EQ(answer.substr(0, answer.find(' ')), std::to_string(data.size())) << answer;
}

TEST_F(VpnWorker, BytesSentBehindTheRequestAreForwarded) {
  auto s = socks(address_request(1, kPeerIp, 7778) + "early bytes");
  ASSERT_EQ(hex(s.reply), hex(success_reply()));
  EXPECT_EQ(t::read_exact(s.fd.get(), 11), "early bytes");
}

// A target that resets its connection after a download: the client reads
// the bytes that reached the worker and then a reset, never a clean end of
// stream (a download cut short must not look complete). Where the target
// resets only once the worker has acknowledged every byte, all of them must
// arrive; where it resets at once, what it had not sent yet is lost, and the
// client reads what came, in order.
TEST_F(VpnWorker, TargetsResetReachesTheClientAsAReset) {
  struct Case {
    std::size_t bytes;
    bool drained;
  };
  const Case cases[] = {{0, true}, {100'000, true}, {4u << 20, true}, {4u << 20, false}};
  for (const auto& c : cases) {
    const std::string id = std::to_string(c.bytes) + (c.drained ? " bytes, all acknowledged" : " bytes, reset at once");
    SCOPED_TRACE(id);
    // A receive buffer larger than the download: whatever the worker wrote
    // toward the client before it reset the connection is already there.
    t::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int room = 16 << 20;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    const auto worker = t::loopback_address(g_worker->port);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&worker), sizeof worker), 0);
    t::set_socket_timeouts(fd.get(), 60s);
    ASSERT_TRUE(t::send_all(fd.get(), std::string("\x05\x01\x00", 3) + address_request(1, kPeerIp, 7780) +
                                          std::to_string(c.bytes) + (c.drained ? " drain\n" : "\n")));
    ASSERT_EQ(hex(t::read_exact(fd.get(), 12)), hex(std::string("\x05\x00", 2) + success_reply()));
    int error = 0;
    const auto got = t::read_to_end(fd.get(), &error);
    EXPECT_EQ(error, ECONNRESET) << (error == 0 ? "a clean end of stream" : std::strerror(error)) << " after "
                                 << got.size() << " bytes";
    if (c.drained) {
      EXPECT_EQ(got.size(), c.bytes);
    } else {
      EXPECT_LE(got.size(), c.bytes);
    }
    std::size_t wrong = 0;
    while (wrong < got.size() && static_cast<unsigned char>(got[wrong]) == wrong % 251) ++wrong;
    EXPECT_EQ(wrong, got.size()) << "the bytes differ from what the target sent from byte " << wrong;
  }
}

TEST_F(VpnWorker, ThirtyTwoConcurrentConnections) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      auto s = socks(name_request(1, "echo.test", 7778));
      if (s.reply != success_reply()) return;
      const auto data = t::random_bytes<std::string>(256u << 10, static_cast<unsigned>(i));
      std::thread writer([&] {
        t::send_all(s.fd.get(), data);
        ::shutdown(s.fd.get(), SHUT_WR);
      });
      const auto back = t::read_to_end(s.fd.get());
      writer.join();
      if (back == data) ++good;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 32);
}

TEST_F(VpnWorker, UdpAssociationRelaysDatagrams) {
  auto s = socks(address_request(3, "0.0.0.0", 0));
  ASSERT_EQ(s.reply.substr(0, 8), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8));
  const auto relay_port = static_cast<std::uint16_t>((static_cast<unsigned char>(s.reply[8]) << 8) |
                                                      static_cast<unsigned char>(s.reply[9]));
  auto udp = t::udp_loopback();
  t::set_socket_timeouts(udp.get(), 5s);
  const auto relay = t::loopback_address(relay_port);
  auto header = [](std::uint8_t frag) {
    std::string h = address_request(0, kPeerIp, 7777);
    h[0] = 0;
    h[1] = 0;
    h[2] = static_cast<char>(frag);
    return h;
  };
  // A fragment is dropped; a whole datagram comes back from the echo's address.
  const std::string dropped = header(1) + "fragment";
  ::sendto(udp.get(), dropped.data(), dropped.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
  std::string answer;
  ASSERT_TRUE(udp_exchange(udp.get(), relay, header(0) + "ping through the tunnel", answer));
  EXPECT_EQ(hex(answer), hex(header(0) + "ping through the tunnel"));
}

// The association belongs to one sender: the first one, or the address and
// port the request named. Datagrams of any other local socket are dropped, and
// answers never go to it.
TEST_F(VpnWorker, UdpAssociationServesOnlyItsOwnSender) {
  auto header = [] {
    std::string h = address_request(0, kPeerIp, 7777);
    h[0] = 0;
    h[1] = 0;
    h[2] = 0;
    return h;
  }();
  auto send_to = [&](int fd, std::uint16_t relay_port, const std::string& payload) {
    const auto relay = t::loopback_address(relay_port);
    const std::string datagram = header + payload;
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
  };
  auto payload_of = [&](const std::string& datagram) {
    return datagram.size() >= header.size() ? datagram.substr(header.size()) : std::string();
  };
  auto relay_port_of = [](const std::string& reply) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(reply[8]) << 8) |
                                      static_cast<unsigned char>(reply[9]));
  };
  // Sends `tag` from `fd` until its echo arrives; every payload `fd` got on
  // the way is returned.
  auto ping = [&](int fd, std::uint16_t relay_port, const std::string& tag) {
    std::vector<std::string> seen;
    t::eventually(
        [&] {
          send_to(fd, relay_port, tag);
          char buf[2048];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            seen.push_back(payload_of(std::string(buf, static_cast<std::size_t>(n))));
            if (seen.back() == tag) return true;
          }
          return false;
        },
        30s);
    return seen;
  };
  auto nothing_waiting = [](int fd) {
    char buf[2048];
    return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0;
  };

  struct Case {
    const char* what;
    bool named;
  };
  for (const Case c : {Case{"first sender owns it", false}, Case{"named sender owns it", true}}) {
    SCOPED_TRACE(c.what);
    auto owner = t::udp_loopback();
    auto intruder = t::udp_loopback();
    t::set_socket_timeouts(owner.get(), 2s);
    t::set_socket_timeouts(intruder.get(), 2s);
    auto s = socks(c.named ? address_request(3, "127.0.0.1", t::local_port(owner.get())) : address_request(3, "0.0.0.0", 0));
    ASSERT_EQ(s.reply.substr(0, 2), std::string("\x05\x00", 2));
    const auto relay_port = relay_port_of(s.reply);
    if (c.named) send_to(intruder.get(), relay_port, "intruder first");
    auto seen = ping(owner.get(), relay_port, "owner");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "owner");
    send_to(intruder.get(), relay_port, "intruder");
    seen = ping(owner.get(), relay_port, "owner again");
    for (const auto& p : seen) EXPECT_TRUE(p.starts_with("owner")) << p;
    EXPECT_TRUE(nothing_waiting(intruder.get()));
  }
}

// A worker whose tunnel has both families: TCP to an IPv6 address, a name
// with only an AAAA record (the A query finds nothing, the AAAA query
// follows), and UDP to an IPv6 host, whose answer carries ATYP 4.
TEST_F(VpnWorker, Ipv6ThroughTheTunnel) {
  Worker six(*g_peer, "vw_six", "10.98.0.3/32, fd98::3/128", "10.98.0.3/32,fd98::3/128");
  for (const auto& request : {address_request(1, kPeerIp6, 7778), name_request(1, "six.test", 7778)}) {
    SCOPED_TRACE(hex(request));
    auto s = socks(request, six.port);
    ASSERT_EQ(hex(s.reply), hex(success_reply(six.port))) << six.output();
    const auto data = t::random_bytes<std::string>(1u << 20, 11);
    const auto back = echo_through(s.fd.get(), data);
    EXPECT_TRUE(back == data) << back.size() << "\n" << six.output();
  }
  auto s = socks(address_request(3, "0.0.0.0", 0), six.port);
  ASSERT_EQ(s.reply.substr(0, 2), std::string("\x05\x00", 2)) << six.output();
  const auto relay = t::loopback_address(static_cast<std::uint16_t>((static_cast<unsigned char>(s.reply[8]) << 8) |
                                                                   static_cast<unsigned char>(s.reply[9])));
  auto udp = t::udp_loopback();
  t::set_socket_timeouts(udp.get(), 2s);
  std::string header = address_request(0, kPeerIp6, 7777);
  header[0] = 0;  // RSV 00 00, FRAG 00, ATYP 04
  const std::string datagram = header + "ping over IPv6";
  std::string answer;
  ASSERT_TRUE(udp_exchange(udp.get(), relay, datagram, answer)) << six.output();
  EXPECT_EQ(hex(answer), hex(datagram));
  EXPECT_TRUE(six.child.running()) << six.output();
  EXPECT_EQ(six.output().find(six.keys.private_text), std::string::npos);
}

// The peer stops answering (it forgets the worker's key) and later takes it
// back: meanwhile the worker keeps serving its local clients, and afterwards
// it finds the peer again by a new handshake.
TEST_F(VpnWorker, PeerThatStopsAnsweringAndComesBack) {
  Worker w(*g_peer, "vw_gone", "10.98.0.4/32", "10.98.0.4/32");
  auto fetch = [&] {
    auto r = t::run_process({"curl", "-sS", "--max-time", "20", "--socks5-hostname",
                             "127.0.0.1:" + std::to_string(w.port), "http://echo.test:8080/"});
    return r.exit_code == 0 && r.out.find("hello") != std::string::npos;
  };
  ASSERT_TRUE(fetch()) << w.output();
  g_peer->wg.remove_peer(w.keys.public_text);
  // A CONNECT now waits on a tunnel that answers nothing; another client
  // still gets its greeting answered.
  auto pending = t::connect_loopback(w.port);
  t::send_all(pending.get(), std::string("\x05\x01\x00", 3) + address_request(1, kPeerIp, 7778));
  EXPECT_EQ(t::read_exact(pending.get(), 2), std::string("\x05\x00", 2));
  auto other = t::connect_loopback(w.port);
  t::send_all(other.get(), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(t::read_exact(other.get(), 2), std::string("\x05\x00", 2));
  g_peer->allow(w.keys, "10.98.0.4/32");
  EXPECT_TRUE(t::eventually(fetch, 120s)) << w.output();
  EXPECT_TRUE(w.child.running()) << w.output();
}

TEST_F(VpnWorker, BadRequestsGetTheirReplyAndTheWorkerServesOn) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string expect;  // what arrives before the close
  };
  const std::string bind = std::string("\x05\x01\x00", 3) + address_request(2, kPeerIp, 80);
  const std::string v6 = std::string("\x05\x01\x00\x05\x01\x00\x04", 7) + std::string(16, '\1') + std::string("\x00\x50", 2);
  const std::string greeting = std::string("\x05\x00", 2);
  const Case cases[] = {
      {"garbage", "GET / HTTP/1.1\r\n\r\n", ""},
      {"socks4", std::string("\x04\x01\x00\x50\x0a\x62\x00\x01\x00", 9), ""},
      {"bind", bind, greeting + failure(7)},
      {"udp-less command 9", std::string("\x05\x01\x00", 3) + address_request(9, kPeerIp, 80), greeting + failure(7)},
      {"ipv6 without a tunnel address", v6, greeting + failure(4)},
      {"empty name", std::string("\x05\x01\x00", 3) + name_request(1, "", 80), greeting + failure(4)},
      {"255-byte name", std::string("\x05\x01\x00", 3) + name_request(1, std::string(255, 'a'), 80),
       greeting + failure(4)},
      {"unknown name", std::string("\x05\x01\x00", 3) + name_request(1, "nowhere.test", 80), greeting + failure(4)},
      {"refused port", std::string("\x05\x01\x00", 3) + address_request(1, kPeerIp, 9), greeting + failure(5)},
      {"unknown address type", std::string("\x05\x01\x00\x05\x01\x00\x09\x00\x00\x00\x00\x00", 12), greeting},
      {"truncated greeting", std::string("\x05\x03\x00", 3), ""},
      {"truncated request", std::string("\x05\x01\x00\x05\x01\x00\x03\x10test", 12), greeting},
  };
  std::vector<t::Fd> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fd = t::connect_loopback(g_worker->port);
    t::send_all(fd.get(), c.bytes);
    std::string got;
    if (std::string(c.what).starts_with("truncated")) {
      // The worker waits for the rest; the client gives up and vanishes.
      got = t::read_exact(fd.get(), c.expect.size());
      held.push_back(std::move(fd));
    } else {
      EXPECT_TRUE(t::closed_within(fd.get(), 60s, &got));
    }
    EXPECT_EQ(hex(got), hex(c.expect));
  }
  held.clear();
  EXPECT_NE(curl("http://echo.test:8080/").find("hello"), std::string::npos);
}

TEST_F(VpnWorker, ClientsVanishingMidTransferOrMidConnectLeaveOthersServed) {
  // A download dropped with a reset half way, a connect to a host that never
  // answers dropped while it runs, and a lookup that never gets an answer.
  {
    auto s = socks(name_request(1, "echo.test", 8080));
    ASSERT_EQ(hex(s.reply), hex(success_reply()));
    t::send_all(s.fd.get(), "GET /bytes/67108864 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(t::read_exact(s.fd.get(), 1u << 20).size(), 1u << 20);
    t::reset_connection(s.fd);
  }
  {
    auto fd = t::connect_loopback(g_worker->port);
    t::send_all(fd.get(), std::string("\x05\x01\x00", 3) + name_request(1, "hole.test", 80));
    EXPECT_EQ(t::read_exact(fd.get(), 2), std::string("\x05\x00", 2));
  }
  auto silent = socks(name_request(1, "silent.test", 80));
  // The lookup gives up after its retries: host unreachable.
  EXPECT_EQ(hex(silent.reply), hex(failure(4)));
  EXPECT_NE(curl("http://echo.test:8080/").find("hello"), std::string::npos);
}

// --- Destinations the stack cannot reach, clients that go away --------------

// The bytes the peer's wireguard-go has sent to `key` so far (its `wg show`
// transfer counter).
std::uint64_t peer_sent_to(const std::string& key) {
  std::istringstream lines(g_peer->wg.wg("show all transfer"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string interface_name, peer, received, sent;
    if (fields >> interface_name >> peer >> received >> sent && peer == key) return std::stoull(sent);
  }
  return 0;
}

// A UDP datagram header (RSV, FRAG 0) for an address or a name.
std::string udp_header(const std::string& target, std::uint16_t port) {
  const bool name = target.find_first_not_of("0123456789.:abcdef") != std::string::npos;
  std::string h = name ? name_request(0, target, port) : address_request(0, target, port);
  h[0] = 0;
  h[1] = 0;
  h[2] = 0;
  return h;
}

// Whether the worker still relays a CONNECT to the peer's echo service.
bool worker_serves(Worker& w) {
  auto s = socks(address_request(1, kPeerIp, 7778), w.port);
  if (s.reply != success_reply(w.port)) return false;
  return echo_through(s.fd.get(), "still serving") == "still serving";
}

// Sends forged packets into the tunnel from the peer's namespace (each
// argument as forged_packets.py takes it), and waits until the peer has sent
// them on to the worker: at least 40 bytes each, padded to 48, in a 32-byte
// envelope.
void forge_into_tunnel(Worker& w, const std::vector<std::string>& packets) {
  const std::uint64_t before = peer_sent_to(w.keys.public_text);
  std::vector<std::string> argv = {"ip", "netns", "exec", g_peer->wg.ns(), t::python(),
                                   (t::source_dir() / "tests/e2e/vpn_worker/forged_packets.py").string()};
  argv.insert(argv.end(), packets.begin(), packets.end());
  const auto sent = t::run_process(argv);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "SENT " + std::to_string(packets.size()) + "\n");
  EXPECT_TRUE(t::eventually([&] { return peer_sent_to(w.keys.public_text) >= before + packets.size() * 80; }, 30s))
      << before << "\n" << g_peer->wg.wg("show all transfer");
}

// No destination that is a loopback address, or one of the worker's own,
// reaches the stack's output: CONNECT gets the connection-refused reply (a
// name that answers 127.0.0.1 too), a datagram is dropped, and after each the
// worker serves the next client. Packets from the tunnel with such a source
// (or a multicast one) are dropped as well.
TEST_F(VpnWorker, UnreachableDestinationsAndForgedSourcesLeaveTheWorkerServing) {
  Worker w(*g_peer, "vw_border", "10.98.0.5/32, fd98::5/128", "10.98.0.5/32,fd98::5/128");
  ASSERT_TRUE(worker_serves(w)) << w.output();
  const std::vector<std::string> targets = {"127.0.0.1", "127.0.0.2", "::1", "10.98.0.5", "fd98::5", "loop.test"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const bool name = target == "loop.test";
    auto s = socks(name ? name_request(1, target, 7778) : address_request(1, target, 7778), w.port);
    EXPECT_EQ(hex(s.reply), hex(failure(5))) << w.output();
    EXPECT_TRUE(t::closed_within(s.fd.get(), 60s));

    auto association = socks(address_request(3, "0.0.0.0", 0), w.port);
    ASSERT_EQ(association.reply.substr(0, 2), std::string("\x05\x00", 2)) << w.output();
    const auto relay = t::loopback_address(static_cast<std::uint16_t>(
        (static_cast<unsigned char>(association.reply[8]) << 8) | static_cast<unsigned char>(association.reply[9])));
    auto udp = t::udp_loopback();
    const std::string datagram = udp_header(target, 7777) + "to nowhere";
    ::sendto(udp.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    EXPECT_TRUE(worker_serves(w)) << w.output();
  }

  // From the peer's side, SYNs to the worker from its own addresses, from
  // loopback and from multicast sources; the worker serves on.
  forge_into_tunnel(w, {"127.0.0.1>10.98.0.5", "10.98.0.5>10.98.0.5", "224.0.0.1>10.98.0.5", "::1>fd98::5",
                        "fd98::5>fd98::5", "::ffff:127.0.0.1>fd98::5"});
  EXPECT_TRUE(worker_serves(w)) << w.output();
  EXPECT_TRUE(w.child.running()) << w.output();
}

// IPv6 packets from the tunnel whose extension headers do not fit inside
// their payload (none at all, or cut short, or longer than stated) are
// dropped at the stack's border; the worker serves after them.
TEST_F(VpnWorker, IPv6ExtensionHeadersThatDoNotFitLeaveTheWorkerServing) {
  Worker w(*g_peer, "vw_ext", "10.98.0.6/32, fd98::6/128", "10.98.0.6/32,fd98::6/128");
  ASSERT_TRUE(worker_serves(w)) << w.output();
  // Hop-by-Hop (0), Routing (43) and Destination Options (60): with an empty
  // payload, with less than the fixed eight bytes, and stating one more
  // eight-byte unit than the payload holds.
  std::vector<std::string> packets;
  for (const char* header : {"0", "43", "60"}) {
    for (const char* payload : {"", "3b00", "3b01000000000000"}) {
      packets.push_back(kPeerIp6 + ">fd98::6#" + header + ":" + payload);
    }
  }
  forge_into_tunnel(w, packets);
  EXPECT_TRUE(worker_serves(w)) << w.output();
  EXPECT_TRUE(w.child.running()) << w.output();
}

// Two IPv6 fragments whose reassembled payload begins with another Fragment
// header (a first fragment of a datagram of its own) are dropped, in order
// and reversed; the worker serves after them (it ended on an assertion).
TEST_F(VpnWorker, NestedIpv6FragmentsLeaveTheWorkerServing) {
  Worker w(*g_peer, "vw_nested", "10.98.0.7/32, fd98::7/128", "10.98.0.7/32,fd98::7/128");
  ASSERT_TRUE(worker_serves(w)) << w.output();
  // Fragment headers: Next Header, reserved, offset and More Fragments, identification.
  const auto fragment = [](const std::string& id, const char* offset_and_more, const std::string& data) {
    return kPeerIp6 + ">fd98::7#44:2c00" + offset_and_more + id + data;
  };
  const std::string inner = "0600000100000002";  // TCP behind it, offset 0, more to come
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    const std::string id = reversed ? "00000011" : "00000010";
    std::vector<std::string> packets = {fragment(id, "0001", inner), fragment(id, "0008", "0000000000000000")};
    if (reversed) std::swap(packets[0], packets[1]);
    forge_into_tunnel(w, packets);
    EXPECT_TRUE(worker_serves(w)) << w.output();
    EXPECT_TRUE(w.child.running()) << w.output();
  }
}

// IPv6 datagrams whose reassembled payload is longer than 65,495 bytes (the
// whole packet past 65,535, lwIP's 16-bit packet length) are dropped, in
// order and reversed, with and without a Destination Options header in front
// of the Fragment header; the worker serves after each (it ended on an
// assertion).
TEST_F(VpnWorker, Ipv6DatagramsLongerThanOnePacketLeaveTheWorkerServing) {
  Worker w(*g_peer, "vw_long", "10.98.0.49/32, fd98::49/128", "10.98.0.49/32,fd98::49/128");
  ASSERT_TRUE(worker_serves(w)) << w.output();
  for (const char* datagram : {"65496", "65520r", "65535d", "65535dr"}) {
    SCOPED_TRACE(datagram);
    forge_into_tunnel(w, {kPeerIp6 + ">fd98::49%" + datagram});
    EXPECT_TRUE(worker_serves(w)) << w.output();
    EXPECT_TRUE(w.child.running()) << w.output();
  }
}

// A datagram from the tunnel with 20 bytes behind it in its IP packet (IPv4,
// no checksum) reaches the client as long as its UDP Length says: 100 bytes,
// not the 120 of its IP payload. The peer's echo tells the port of the
// association's stack socket, to which the datagram is forged.
TEST_F(VpnWorker, UdpDatagramsReachTheClientAsLongAsTheirLength) {
  Worker w(*g_peer, "vw_udp_length", "10.98.0.8/32", "10.98.0.8/32");
  auto s = socks(address_request(3, "0.0.0.0", 0), w.port);
  ASSERT_EQ(s.reply.substr(0, 2), std::string("\x05\x00", 2)) << w.output();
  const auto relay = t::loopback_address(static_cast<std::uint16_t>(
      (static_cast<unsigned char>(s.reply[8]) << 8) | static_cast<unsigned char>(s.reply[9])));
  auto udp = t::udp_loopback();
  t::set_socket_timeouts(udp.get(), 5s);
  const std::string header = udp_header(kPeerIp, 7777);
  std::string answer;
  ASSERT_TRUE(udp_exchange(udp.get(), relay, header + "port?", answer)) << w.output();
  ASSERT_TRUE(answer.starts_with(header)) << hex(answer);
  const std::string stack_port = answer.substr(header.size());
  forge_into_tunnel(w, {kPeerIp + ">10.98.0.8^" + stack_port + "/108/128"});
  t::set_socket_timeouts(udp.get(), 30s);  // a patient wait on a loaded machine; it comes at once
  char buf[2048];
  const ssize_t n = ::recv(udp.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0) << w.output();
  std::string payload;
  for (int i = 0; i < 100; ++i) payload.push_back(static_cast<char>(i % 251));
  EXPECT_EQ(hex(std::string(buf, static_cast<std::size_t>(n))), hex(header + payload));
  EXPECT_TRUE(worker_serves(w)) << w.output();
}

// The worker's processor time over two seconds, once what the clients did
// has had time to arrive.
double cpu_over_two_seconds(pid_t pid) {
  std::this_thread::sleep_for(300ms);  // lets the hang-ups reach the worker; not a synchronisation
  const double start = t::process_cpu_seconds(pid);
  std::this_thread::sleep_for(2s);
  return t::process_cpu_seconds(pid) - start;
}

// Clients that reset or close while their name is looked up or their
// connection attempt runs are dropped at once: the loop does not keep
// turning on their hang-up.
TEST_F(VpnWorker, ClientsHangingUpWhileTheyWaitCostNoProcessorTime) {
  auto waiting = [](const std::string& request) {
    auto fd = t::connect_loopback(g_worker->port);
    t::send_all(fd.get(), std::string("\x05\x01\x00", 3) + request);
    EXPECT_EQ(t::read_exact(fd.get(), 2), std::string("\x05\x00", 2));
    return fd;
  };
  auto lookup = waiting(name_request(1, "silent.test", 80));  // its DNS server never answers
  auto connecting = waiting(name_request(1, "hole.test", 80));  // no host answers the SYN
  auto closing = waiting(name_request(1, "silent.test", 443));
  std::this_thread::sleep_for(500ms);  // the name of hole.test resolves; not a synchronisation
  t::reset_connection(lookup);
  t::reset_connection(connecting);
  closing = t::Fd();
  const double cpu = cpu_over_two_seconds(g_worker->child.pid());
  EXPECT_LT(cpu, 0.5) << "the worker kept busy for " << cpu << " s of 2 s";
  EXPECT_NE(curl("http://echo.test:8080/").find("hello"), std::string::npos);
}

// Beyond 512 clients the listener waits: the next connection is served only
// when one ends. The clients still in their greeting hold no receive buffer.
TEST_F(VpnWorker, AtMostFiveHundredTwelveClientsAtOnce) {
  const pid_t pid = g_worker->child.pid();
  const long before = t::process_status_kib(pid, "VmRSS");
  std::vector<t::Fd> clients;
  for (int i = 0; i < 512; ++i) {
    clients.push_back(t::connect_loopback(g_worker->port));
    t::send_all(clients.back().get(), std::string("\x05\x01\x00", 3));
  }
  for (auto& c : clients) ASSERT_EQ(t::read_exact(c.get(), 2), std::string("\x05\x00", 2));
  const long grown = t::process_status_kib(pid, "VmRSS") - before;
  EXPECT_LT(grown, 12 * 1024) << "512 clients in their greeting took " << grown << " KiB";

  auto next = t::connect_loopback(g_worker->port);
  t::send_all(next.get(), std::string("\x05\x01\x00", 3));
  pollfd p{next.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 0) << "the 513th client was served while 512 were";
  clients.pop_back();
  EXPECT_EQ(t::read_exact(next.get(), 2), std::string("\x05\x00", 2));
}

// Accept failing for want of descriptors pauses the listener: the worker
// waits instead of turning on the failure, and takes the waiting
// connections once descriptors are free again.
TEST_F(VpnWorker, RunningOutOfDescriptorsPausesAccepting) {
  Worker w(*g_peer, "vw_fds", "10.98.0.6/32", "10.98.0.6/32",
           {"env", "PELKO_PROXY_LOG=vivivarirera_rav::vpn::socks5_server=debug", "prlimit", "--nofile=48:48", "--"});
  std::vector<t::Fd> clients;
  for (int i = 0; i < 80; ++i) clients.push_back(t::connect_loopback(w.port));
  const double cpu = cpu_over_two_seconds(w.child.pid());
  EXPECT_LT(cpu, 0.5) << "the worker kept busy for " << cpu << " s of 2 s";
  EXPECT_NE(w.output().find("Too many open files"), std::string::npos) << "no accept ran out of descriptors";
  // Once the first ones are gone, the last one is served.
  clients.erase(clients.begin(), clients.begin() + 60);
  t::send_all(clients.back().get(), std::string("\x05\x01\x00", 3));
  t::set_socket_timeouts(clients.back().get(), 60s);
  EXPECT_EQ(t::read_exact(clients.back().get(), 2), std::string("\x05\x00", 2)) << w.output();
}

// --- Start-up failures (no tunnel needed) ------------------------------------

TEST(VpnWorkerStart, BadRecordsAndFilesEndWithTheirError) {
  if (!g_skip_reason.empty() && !g_skip_reason.starts_with("needs root")) GTEST_SKIP() << g_skip_reason;
  t::TempDir dir;
  Keys keys;
  const auto good_wg = dir.path() / "good.conf";
  t::write_file(good_wg, Worker::wireguard_file(keys, keys.public_text, "127.0.0.1:9"));
  const auto bad_key_wg = dir.path() / "badkey.conf";
  std::string bad_key = keys.private_text;
  bad_key[5] = '!';
  t::write_file(bad_key_wg, "[Interface]\nPrivateKey = " + bad_key + "\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = " +
                                keys.public_text + "\nEndpoint = 127.0.0.1:9\n");
  const auto no_endpoint_wg = dir.path() / "noendpoint.conf";
  t::write_file(no_endpoint_wg, "[Interface]\nPrivateKey = " + keys.private_text +
                                    "\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = " + keys.public_text + "\n");
  auto record_file = [&](const std::string& name, const std::string& text) {
    const auto p = dir.path() / name;
    t::write_file(p, text);
    return p.string();
  };
  struct Case {
    const char* what;
    std::string config_path;
    std::string expect;
  };
  const Case cases[] = {
      {"missing record file", (dir.path() / "absent.json").string(), "Failed to read VPN worker config from"},
      {"malformed record", record_file("bad.json", "{\"id\": 1"), "Failed to parse VPN worker config from"},
      {"missing WireGuard file", record_file("r1.json", Worker::record("x", dir.path() / "absent.conf")),
       "Failed to read VPN config file"},
      {"unknown type", record_file("r2.json", Worker::record("x", good_wg, "openvpn")), "Unknown VPN type: openvpn"},
      {"bad key", record_file("r3.json", Worker::record("x", bad_key_wg)), "Failed to parse WireGuard config: "},
      {"no endpoint", record_file("r4.json", Worker::record("x", no_endpoint_wg)),
       "Failed to parse WireGuard config: Invalid WireGuard config: Missing Endpoint in [Peer]"},
      {"directory as record", dir.path().string(), "Failed to read VPN worker config from"},
      // Empty path: the record at its standard place, which lacks a field.
      {"record without a type", "",
       "Failed to read VPN worker config " + (dir.path() / "proxy_workers" / "vpn_worker_x.json").string() +
           ": missing field `vpn_type`"},
  };
  std::string untyped = Worker::record("x", good_wg);
  untyped.erase(untyped.find("  \"vpn_type\""), std::string("  \"vpn_type\": \"wireguard\",\n").size());
  fs::create_directories(dir.path() / "proxy_workers");
  t::write_file(dir.path() / "proxy_workers" / "vpn_worker_x.json", untyped);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t::RunOptions options;
    options.env["VIVEZIVIVAZI_CACHE_DIR"] = dir.path().string();
    std::vector<std::string> argv{t::binary_path().string(), "vpn-worker", "start", "--id", "x", "--port", "0"};
    if (!c.config_path.empty()) argv.insert(argv.end(), {"--config-path", c.config_path});
    auto r = t::run_process(argv, options);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(keys.private_text), std::string::npos);
    EXPECT_EQ(r.err.find(bad_key), std::string::npos);
    EXPECT_EQ(r.err.find(keys.private_text.substr(0, 8)), std::string::npos);
  }
}

TEST(VpnWorkerStart, SilentPeerFailsTheHandshake) {
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  // The peer's address answers nothing on this port.
  t::TempDir dir;
  Keys keys;
  const auto wg = dir.path() / "wg.conf";
  t::write_file(wg, Worker::wireguard_file(keys, g_peer->keys().public_text, kPeerOuterIp + ":51999"));
  const auto rec = dir.path() / "rec.json";
  t::write_file(rec, Worker::record("silent", wg));
  t::RunOptions options;
  options.env["VIVEZIVIVAZI_CACHE_DIR"] = dir.path().string();
  options.timeout = 120s;
  auto r = t::run_process(
      {t::binary_path().string(), "vpn-worker", "start", "--id", "silent", "--port", "0", "--config-path", rec.string()},
      options);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("VPN worker failed: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(keys.private_text), std::string::npos);
  // No address was written back.
  EXPECT_EQ(t::read_file(rec).find("socks5://"), std::string::npos);
}

}  // namespace
