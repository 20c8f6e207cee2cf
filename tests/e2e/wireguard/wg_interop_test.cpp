// Interoperability with wireguard-go. The test process moves into a network
// namespace of its own; the peer runs in a second one ("ip netns add") joined
// by a veth pair, with echo servers on its tunnel address:
//
//   test (10.201.0.1) ==veth== peer namespace (10.201.0.2, wireguard-go;
//                                tunnel 10.99.0.1: UDP echo :7777, TCP echo :7778)
//
// Our side has no TCP/IP stack here, so the test writes IPv4 packets itself:
// UDP and ICMP echoes, and a TCP connection opened and used by hand (SYN,
// SYN-ACK, data, echoed data, RST).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/log_capture.hpp"
#include "support/peers.hpp"
#include "support/test_support.hpp"
#include "support/wg_peer.hpp"
#include "unit/vpn/wg_test_util.hpp"
#include "vpn/wg_tunnel.hpp"

namespace pelko::vpn {
namespace {

using namespace std::chrono_literals;
using testing::KeyPair;
using testing::make_keypair;
using testing::Packet;

const std::string kPeerTunnelIp = "10.99.0.1";
const std::string kPeerOuterIp = "10.201.0.2";
constexpr std::uint16_t kListenPort = 51820;
constexpr std::uint16_t kUdpEcho = 7777;
constexpr std::uint16_t kTcpEcho = 7778;

std::string g_skip_reason;

// ---------------------------------------------------------------------------
// IPv4 packets by hand

std::uint32_t ip_of(const std::string& text) {
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

void put16(Packet& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Packet& p, std::size_t at, std::uint32_t v) {
  put16(p, at, static_cast<std::uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const Packet& p, std::size_t at) { return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]); }
std::uint32_t get32(const Packet& p, std::size_t at) { return (std::uint32_t{get16(p, at)} << 16) | get16(p, at + 2); }

std::uint32_t sum16(const std::uint8_t* data, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
  return sum;
}
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet around `l4` (its checksum field at `checksum_at`, 0 for none).
Packet ipv4(std::uint8_t protocol, std::uint32_t src, std::uint32_t dst, Packet l4, std::size_t checksum_at,
            bool pseudo_header) {
  if (checksum_at) {
    std::uint32_t sum = 0;
    if (pseudo_header) {
      Packet ph(12, 0);
      put32(ph, 0, src);
      put32(ph, 4, dst);
      ph[9] = protocol;
      put16(ph, 10, static_cast<std::uint16_t>(l4.size()));
      sum = sum16(ph.data(), ph.size());
    }
    put16(l4, checksum_at, fold(sum16(l4.data(), l4.size(), sum)));
  }
  // Sized once and filled in place: an insert that grows the header by the
  // payload misleads GCC 12's optimiser into a false -Wstringop-overread.
  Packet p(20 + l4.size(), 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  put16(p, 4, 0x1234);
  p[8] = 64;
  p[9] = protocol;
  put32(p, 12, src);
  put32(p, 16, dst);
  put16(p, 10, fold(sum16(p.data(), 20)));
  std::copy(l4.begin(), l4.end(), p.begin() + 20);
  return p;
}

Packet udp_packet(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                  const std::string& payload) {
  Packet u(8, 0);
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, static_cast<std::uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  return ipv4(17, src, dst, u, 6, true);
}

Packet icmp_echo(std::uint32_t src, std::uint32_t dst, std::uint16_t id, std::uint16_t seq) {
  Packet i(8, 0);
  i[0] = 8;
  put16(i, 4, id);
  put16(i, 6, seq);
  const std::string data = "pelko-icmp";
  i.insert(i.end(), data.begin(), data.end());
  return ipv4(1, src, dst, i, 2, false);
}

enum TcpFlag : std::uint8_t { kFin = 1, kSyn = 2, kRst = 4, kPsh = 8, kAck = 16 };

Packet tcp_segment(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport, std::uint32_t seq,
                   std::uint32_t ack, std::uint8_t flags, const std::string& payload = "") {
  Packet t(20, 0);
  put16(t, 0, sport);
  put16(t, 2, dport);
  put32(t, 4, seq);
  put32(t, 8, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  put16(t, 14, 65535);
  t.insert(t.end(), payload.begin(), payload.end());
  return ipv4(6, src, dst, t, 16, true);
}

struct Parsed {
  std::uint8_t protocol = 0;
  std::uint32_t src = 0, dst = 0;
  Packet l4;
};
Parsed parse(const Packet& p) {
  Parsed r;
  if (p.size() < 20 || (p[0] >> 4) != 4) return r;
  const std::size_t ihl = (p[0] & 15) * 4u;
  const std::size_t total = get16(p, 2);
  if (ihl < 20 || total > p.size() || total < ihl) return r;
  r.protocol = p[9];
  r.src = get32(p, 12);
  r.dst = get32(p, 16);
  r.l4.assign(p.begin() + static_cast<std::ptrdiff_t>(ihl), p.begin() + static_cast<std::ptrdiff_t>(total));
  return r;
}

// ---------------------------------------------------------------------------
// The peer's namespace, wireguard-go and the echo servers (one per test binary)

struct PeerSide {
  pelko::testing::WgPeer wg{pelko::testing::WgPeerOptions{"wg", "10.201.0", {kPeerTunnelIp + "/24"}, kListenPort}};
  std::unique_ptr<pelko::testing::ReadyProcess> echo;

  std::vector<std::string> in_ns() const { return wg.in_ns(); }
  const std::string& ns() const { return wg.ns(); }

  PeerSide() {
    const std::string script =
        "import socket, threading\n"
        "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('" + kPeerTunnelIp + "', " +
        std::to_string(kUdpEcho) + "))\n"
        "t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "t.bind(('" + kPeerTunnelIp + "', " + std::to_string(kTcpEcho) + ")); t.listen(8)\n"
        "def udp():\n"
        "    while True:\n"
        "        d, a = u.recvfrom(65535); u.sendto(d, a)\n"
        "def serve(c):\n"
        "    with c:\n"
        "        while True:\n"
        "            d = c.recv(65536)\n"
        "            if not d: return\n"
        "            c.sendall(d)\n"
        "def tcp():\n"
        "    while True:\n"
        "        c, _ = t.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()\n"
        "threading.Thread(target=udp, daemon=True).start()\n"
        "threading.Thread(target=tcp, daemon=True).start()\n"
        "print('READY " + std::to_string(kUdpEcho) + "', flush=True)\n"
        "threading.Event().wait()\n";
    echo = std::make_unique<pelko::testing::ReadyProcess>(std::vector<std::string>{pelko::testing::python(), "-c", script},
                                                          in_ns(), wg.dir() / "echo.log");
  }

  // Adds a peer for `ours` (with a preshared key) whose tunnel address is `tunnel_ip`.
  void add_peer(const KeyPair& ours, const std::string& psk_text, const std::string& tunnel_ip,
                const std::string& endpoint = "") {
    wg.add_peer(ours.public_text(), tunnel_ip + "/32", psk_text, endpoint);
  }
};

PeerSide* g_peer = nullptr;

class WireGuardInterop : public ::testing::Test {
 public:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  }

  // Our side's configuration: wireguard-go is the peer.
  static WireGuardConfig our_config(const KeyPair& ours, const std::string& psk, const std::string& address) {
    WireGuardConfig config;
    config.private_key = ours.private_text();
    config.public_key = g_peer->wg.keys().public_text;
    config.preshared_key = psk;
    config.address = address;
    config.endpoint = kPeerOuterIp + ":" + std::to_string(kListenPort);
    return config;
  }

  static std::string random_psk() {
    KeyPair k = make_keypair();
    return k.private_text();
  }

  // Receives until `match` accepts a packet from the tunnel.
  static std::optional<Packet> await_packet(TunnelDevice& device, const std::function<bool(const Packet&)>& match,
                                            std::chrono::milliseconds timeout = 10s) {
    std::optional<Packet> found;
    pelko::testing::eventually(
        [&] {
          // As the worker's loop does: batch after batch while the socket
          // has more (bounded), so that a flood is read as fast as it comes.
          for (int batch = 0; batch < 64 && wg_receive_datagrams(device); ++batch) {
          }
          wg_update_timers(device);
          while (auto p = device.receive()) {
            if (match(*p)) {
              found = std::move(*p);
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  static void send(TunnelDevice& device, const Packet& packet) {
    device.transmit(packet);
    wg_send_queued_packets(device);
  }

  static std::optional<std::string> udp_echo(TunnelDevice& device, std::uint32_t self, std::uint16_t port,
                                             const std::string& payload) {
    send(device, udp_packet(self, port, ip_of(kPeerTunnelIp), kUdpEcho, payload));
    auto reply = await_packet(device, [&](const Packet& p) {
      Parsed r = parse(p);
      return r.protocol == 17 && r.l4.size() >= 8 && get16(r.l4, 2) == port && r.src == ip_of(kPeerTunnelIp);
    });
    if (!reply) return std::nullopt;
    Parsed r = parse(*reply);
    return std::string(r.l4.begin() + 8, r.l4.end());
  }
};

TEST_F(WireGuardInterop, HandshakeEchoesAndRekey) {
  KeyPair ours = make_keypair();
  const std::string psk = random_psk();
  g_peer->add_peer(ours, psk, "10.99.0.2");
  const std::uint32_t self = ip_of("10.99.0.2");
  const std::uint32_t peer_ip = ip_of(kPeerTunnelIp);

  WireGuardConfig config = our_config(ours, psk, "10.99.0.2/32");
  // Our engine's clock runs ahead on demand, to reach the rekey time.
  auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
  TunnelSettings settings;
  settings.engine.clock = [ahead] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()) +
           std::chrono::nanoseconds(ahead->load());
  };
  pelko::testing::LogCapture capture;
  auto started = start_wireguard_tunnel(config, settings);
  ASSERT_TRUE(started.ok()) << started.error().display() << "\n" << capture.text();
  TunnelDevice& device = *started.value();
  EXPECT_TRUE(capture.contains("[vpn-worker] WireGuard handshake completed"));
  const auto first_session = device.with_engine([](WgEngine& e) { return e.session_index(); });

  // UDP echo.
  EXPECT_EQ(udp_echo(device, self, 40000, "hello through wireguard-go"), "hello through wireguard-go");

  // ICMP echo.
  send(device, icmp_echo(self, peer_ip, 0x4242, 1));
  auto pong = await_packet(device, [&](const Packet& p) {
    Parsed r = parse(p);
    return r.protocol == 1 && r.l4.size() >= 8 && r.l4[0] == 0 && get16(r.l4, 4) == 0x4242;
  });
  EXPECT_TRUE(pong.has_value());

  // TCP echo over a connection driven by hand.
  const std::uint16_t sport = 40001;
  const std::uint32_t isn = 1000;
  send(device, tcp_segment(self, sport, peer_ip, kTcpEcho, isn, 0, kSyn));
  auto syn_ack = await_packet(device, [&](const Packet& p) {
    Parsed r = parse(p);
    return r.protocol == 6 && r.l4.size() >= 20 && get16(r.l4, 2) == sport && (r.l4[13] & (kSyn | kAck)) == (kSyn | kAck);
  });
  ASSERT_TRUE(syn_ack.has_value());
  Parsed sa = parse(*syn_ack);
  EXPECT_EQ(get32(sa.l4, 8), isn + 1);
  const std::uint32_t their_seq = get32(sa.l4, 4) + 1;
  const std::string data = "tcp payload through the tunnel";
  send(device, tcp_segment(self, sport, peer_ip, kTcpEcho, isn + 1, their_seq, kAck | kPsh, data));
  auto echoed = await_packet(device, [&](const Packet& p) {
    Parsed r = parse(p);
    if (r.protocol != 6 || r.l4.size() < 20 || get16(r.l4, 2) != sport) return false;
    const std::size_t off = (r.l4[12] >> 4) * 4u;
    return r.l4.size() > off;
  });
  ASSERT_TRUE(echoed.has_value());
  Parsed e = parse(*echoed);
  const std::size_t off = (e.l4[12] >> 4) * 4u;
  EXPECT_EQ(std::string(e.l4.begin() + static_cast<std::ptrdiff_t>(off), e.l4.end()), data);
  send(device, tcp_segment(self, sport, peer_ip, kTcpEcho, isn + 1 + static_cast<std::uint32_t>(data.size()), 0, kRst));

  // Rekey: once our keys are 120 s old (by our clock), sending asks for a new
  // handshake, which the timers start and wireguard-go answers.
  ahead->store(std::chrono::nanoseconds(121s).count());
  send(device, udp_packet(self, 40002, peer_ip, kUdpEcho, "on old keys"));
  EXPECT_TRUE(pelko::testing::eventually(
      [&] {
        wg_update_timers(device);
        wg_receive_datagrams(device);
        return device.with_engine([](WgEngine& e) { return e.handshakes_completed(); }) == 2;
      },
      15s));
  EXPECT_NE(device.with_engine([](WgEngine& e) { return e.session_index(); }), first_session);
  EXPECT_EQ(udp_echo(device, self, 40003, "after the rekey"), "after the rekey");
  // No key in any line we logged.
  for (const std::string& key : {config.private_key, psk}) EXPECT_FALSE(capture.contains(key.substr(0, 8)));
}

// Idle past the reject time, the session is gone on our side: the first
// packet waits for the new handshake and then goes out once, with no
// retransmission. Optionally while forged initiations (valid mac1, which
// needs only our public key and port) flood our socket at 2,000 a second:
// the real peer's handshake gets through by the cookie it is given.
void packet_survives_expiry(bool flood) {
  KeyPair ours = make_keypair();
  const std::string psk = WireGuardInterop::random_psk();
  const std::string tunnel_ip = flood ? "10.99.0.5" : "10.99.0.4";
  g_peer->add_peer(ours, psk, tunnel_ip);
  const std::uint32_t self = ip_of(tunnel_ip);
  WireGuardConfig config = WireGuardInterop::our_config(ours, psk, tunnel_ip + "/32");
  auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
  TunnelSettings settings;
  settings.engine.clock = [ahead] {
    return std::chrono::steady_clock::now().time_since_epoch() + std::chrono::nanoseconds(ahead->load());
  };
  auto started = start_wireguard_tunnel(config, settings);
  ASSERT_TRUE(started.ok()) << started.error().display();
  TunnelDevice& device = *started.value();
  ASSERT_EQ(WireGuardInterop::udp_echo(device, self, 41000, "before"), "before");

  std::atomic<bool> stop{false};
  std::atomic<int> forged{0};
  std::thread flooder;
  if (flood) {
    sockaddr_in ours_at{};
    socklen_t len = sizeof ours_at;
    ::getsockname(device.socket(), reinterpret_cast<sockaddr*>(&ours_at), &len);
    ours_at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::array<std::uint8_t, 32> our_public{};
    our_public = ours.public_key;
    flooder = std::thread([&stop, &forged, ours_at, our_public] {
      // Twenty senders on 127.0.0.2 to 127.0.0.21, ten datagrams each every 100 ms.
      std::vector<UniqueFd> senders;
      for (int i = 0; i < 20; ++i) {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + i);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from);
        senders.push_back(std::move(fd));
      }
      Packet forgery(148);
      std::uint32_t n = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        for (auto& fd : senders) {
          for (int k = 0; k < 10; ++k, ++n) {
            pelko::vpn::crypto::random_bytes(forgery);
            forgery[0] = 1;
            forgery[1] = forgery[2] = forgery[3] = 0;
            testing::put_mac1(forgery, our_public);
            ::sendto(fd.get(), forgery.data(), forgery.size(), 0, reinterpret_cast<const sockaddr*>(&ours_at),
                     sizeof ours_at);
          }
        }
        forged = static_cast<int>(n);
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
    });
    // The flood is on before the handshake starts.
    pelko::testing::eventually([&] { return forged.load() >= 2000; }, 10s);
  }

  // (wireguard-go refuses initiations closer together than 20 ms.)
  std::this_thread::sleep_for(30ms);
  ahead->store(std::chrono::nanoseconds(181s).count());
  wg_update_timers(device);
  WireGuardInterop::send(device, udp_packet(self, 41001, ip_of(kPeerTunnelIp), kUdpEcho, "sent once"));
  auto reply = WireGuardInterop::await_packet(
      device,
      [&](const Packet& p) {
        Parsed r = parse(p);
        return r.protocol == 17 && r.l4.size() >= 8 && get16(r.l4, 2) == 41001;
      },
      30s);
  stop = true;
  if (flooder.joinable()) flooder.join();
  ASSERT_TRUE(reply.has_value()) << "forged " << forged.load();
  Parsed r = parse(*reply);
  EXPECT_EQ(std::string(r.l4.begin() + 8, r.l4.end()), "sent once");
  EXPECT_EQ(device.with_engine([](WgEngine& e) { return e.handshakes_completed(); }), 2u);
}

TEST_F(WireGuardInterop, FirstPacketAfterExpiryIsNotLost) { packet_survives_expiry(false); }

TEST_F(WireGuardInterop, PeerHandshakeSurvivesAForgedInitiationFlood) { packet_survives_expiry(true); }

TEST_F(WireGuardInterop, PeerStartsTheHandshake) {
  KeyPair ours = make_keypair();
  const std::string psk = random_psk();
  // Our socket first, so that the peer knows where to find us.
  WireGuardConfig config = our_config(ours, psk, "10.99.0.3/32");
  auto endpoint = resolve_wireguard_endpoint(config);
  ASSERT_TRUE(endpoint.ok());
  auto engine = create_wireguard_tunnel(config);
  ASSERT_TRUE(engine.ok());
  auto socket = open_wireguard_socket(endpoint.value());
  ASSERT_TRUE(socket.ok());
  ::fcntl(socket->get(), F_SETFL, ::fcntl(socket->get(), F_GETFL) | O_NONBLOCK);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&bound), &len);
  g_peer->add_peer(ours, psk, "10.99.0.3", "10.201.0.1:" + std::to_string(ntohs(bound.sin_port)));
  TunnelDevice device(std::move(engine.value()), std::move(socket.value()), endpoint.value());

  // A datagram from inside the peer's namespace to our tunnel address makes
  // wireguard-go start the handshake; the datagram follows it.
  auto sent = pelko::testing::run_process(
      {"ip", "netns", "exec", g_peer->ns(), pelko::testing::python(), "-c",
       "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b'from the peer', ('10.99.0.3', "
       "9))"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  auto arrived = await_packet(device, [&](const Packet& p) {
    Parsed r = parse(p);
    return r.protocol == 17 && r.dst == ip_of("10.99.0.3") && r.l4.size() >= 8 && get16(r.l4, 2) == 9;
  });
  ASSERT_TRUE(arrived.has_value());
  Parsed r = parse(*arrived);
  EXPECT_EQ(std::string(r.l4.begin() + 8, r.l4.end()), "from the peer");
  EXPECT_EQ(device.with_engine([](WgEngine& e) { return e.handshakes_completed(); }), 1u);
  // And the session now carries our traffic the other way.
  EXPECT_EQ(udp_echo(device, ip_of("10.99.0.3"), 40010, "answer"), "answer");
}

}  // namespace
}  // namespace pelko::vpn

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using pelko::vpn::g_skip_reason;
  // Before any thread starts: this process and all it starts get a network
  // namespace of their own, so that nothing here touches the machine's.
  if (GTEST_FLAG_GET(list_tests)) {
    // Only listing the tests: nothing to set up.
  } else {
    g_skip_reason = pelko::testing::enter_own_network_namespace();
  }
  std::unique_ptr<pelko::vpn::PeerSide> peer;
  if (g_skip_reason.empty() && !GTEST_FLAG_GET(list_tests)) {
    try {
      for (const char* tool : {"ip", "wg", "wireguard-go", "setpriv"}) {
        if (!pelko::testing::have_program(tool)) throw std::runtime_error(std::string(tool) + " is not installed");
      }
      // wireguard-go needs the TUN device node.
      if (::access("/dev/net/tun", F_OK) != 0) {
        ::mkdir("/dev/net", 0755);
        if (::mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0) {
          throw std::runtime_error("no /dev/net/tun and cannot create it");
        }
      }
      peer = std::make_unique<pelko::vpn::PeerSide>();
      pelko::vpn::g_peer = peer.get();
    } catch (const std::exception& e) {
      g_skip_reason = e.what();
    }
  }
  int rc = RUN_ALL_TESTS();
  peer.reset();
  return rc;
}
