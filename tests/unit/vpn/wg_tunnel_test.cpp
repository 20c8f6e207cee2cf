// The tunnel glue on loopback: endpoint resolution, the handshake with its
// retries against silent and babbling peers and against a real responder,
// and the device's three operations.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/log_capture.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "unit/vpn/wg_test_util.hpp"

namespace pelko::vpn {
namespace {

using namespace std::chrono_literals;
using pelko::testing::LogCapture;
using testing::KeyPair;
using testing::make_keypair;
using testing::Packet;

WireGuardConfig config_for(const KeyPair& own, const KeyPair& peer, const std::string& endpoint) {
  WireGuardConfig c;
  c.private_key = own.private_text();
  c.public_key = peer.public_text();
  c.address = "10.99.0.2/32";
  c.endpoint = endpoint;
  return c;
}

// The endpoint 127.0.0.1:port.
PeerEndpoint loopback_endpoint(std::uint16_t port) {
  PeerEndpoint endpoint;
  *reinterpret_cast<sockaddr_in*>(&endpoint.address) = pelko::testing::loopback_address(port);
  endpoint.length = sizeof(sockaddr_in);
  return endpoint;
}

// Receives until the inbound queue holds `count` packets.
bool await_inbound(TunnelDevice& device, std::size_t count = 1) {
  return pelko::testing::eventually(
      [&] {
        wg_receive_datagrams(device);
        return device.inbound().size() >= count;
      },
      5s);
}

TEST(WgTunnel, ResolvesEndpoints) {
  KeyPair k = make_keypair();
  auto resolve = [&](const std::string& endpoint) { return resolve_wireguard_endpoint(config_for(k, k, endpoint)); };
  auto v4 = resolve("127.0.0.1:51820");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->to_string(), "127.0.0.1:51820");
  auto v6 = resolve("[::1]:7");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->to_string(), "[::1]:7");
  auto named = resolve("localhost:9");
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE(named->to_string() == "127.0.0.1:9" || named->to_string() == "[::1]:9") << named->to_string();

  const std::pair<const char*, const char*> failures[] = {
      {"nohost", "Connection error: Failed to resolve endpoint 'nohost': invalid socket address"},
      {"127.0.0.1:99999", "Connection error: Failed to resolve endpoint '127.0.0.1:99999': invalid port value"},
      {"127.0.0.1:", "Connection error: Failed to resolve endpoint '127.0.0.1:': invalid port value"},
      {"127.0.0.1:x1", "Connection error: Failed to resolve endpoint '127.0.0.1:x1': invalid port value"},
  };
  for (const auto& [endpoint, message] : failures) {
    auto r = resolve(endpoint);
    ASSERT_FALSE(r.ok()) << endpoint;
    EXPECT_EQ(r.error().display(), message);
    EXPECT_EQ(r.error().kind(), VpnError::Kind::Connection);
  }
}

TEST(WgTunnel, SilentPeerGivesFourWarningsThenTheError) {
  KeyPair own = make_keypair(), peer = make_keypair();
  pelko::testing::Fd silent = pelko::testing::udp_loopback();
  const std::uint16_t port = pelko::testing::local_port(silent.get());
  WireGuardConfig config = config_for(own, peer, "127.0.0.1:" + std::to_string(port));
  LogCapture capture;
  TunnelSettings settings;
  settings.handshake.attempt_timeout = 150ms;
  auto r = start_wireguard_tunnel(config, settings);
  ASSERT_FALSE(r.ok());
  const std::string why = "Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(r.error().display(), "Connection error: Handshake failed after 5 attempts: timeout: " + why);
  auto warnings = capture.matching("Handshake attempt");
  ASSERT_EQ(warnings.size(), 4u) << capture.text();
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(warnings[i].find(" WARN "), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("vivivarirera_rav::vpn::socks5_server] [vpn-worker] Handshake attempt " +
                               std::to_string(i + 1) + "/5 timed out: " + why + ", retrying"),
              std::string::npos)
        << warnings[i];
  }
  EXPECT_FALSE(capture.contains("completed"));
  // The peer did get an initiation; no key is in any log line.
  char buf[256];
  EXPECT_EQ(::recv(silent.get(), buf, sizeof buf, MSG_DONTWAIT), 148);
  for (const std::string& key : {config.private_key, config.public_key}) {
    EXPECT_FALSE(capture.contains(key.substr(0, 8)));
  }
}

TEST(WgTunnel, GarbageAnswersAreFailedAttempts) {
  KeyPair own = make_keypair(), peer = make_keypair();
  pelko::testing::Fd babbler = pelko::testing::udp_loopback();
  const std::uint16_t port = pelko::testing::local_port(babbler.get());
  // Answers the first datagram with five bogus handshake responses.
  std::thread answer([&] {
    pelko::testing::set_socket_timeouts(babbler.get(), 5000ms);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    char buf[2048];
    if (::recvfrom(babbler.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return;
    Packet bogus(92, 0xAB);
    bogus[0] = 2;
    bogus[1] = bogus[2] = bogus[3] = 0;
    for (int i = 0; i < 5; ++i) {
      ::sendto(babbler.get(), bogus.data(), bogus.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  auto engine = create_wireguard_tunnel(config_for(own, peer, ""));
  ASSERT_TRUE(engine.ok());
  const PeerEndpoint endpoint = loopback_endpoint(port);
  auto socket = open_wireguard_socket(endpoint);
  ASSERT_TRUE(socket.ok());
  LogCapture capture;
  auto r = wireguard_handshake_with_retries(*engine.value(), socket->get(), endpoint, {2000ms, 5});
  answer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Connection error: Handshake failed after 5 attempts: handshake response error: InvalidMac");
  EXPECT_EQ(capture.count("failed: handshake response error: InvalidMac"), 5u) << capture.text();
  EXPECT_TRUE(capture.contains("[vpn-worker] Handshake attempt 5/5 failed: handshake response error: InvalidMac"));
}

// A started tunnel against our own responder on loopback: packets cross both
// ways exactly once, and rejected datagrams leave no trace.
void exercise_device(bool ipv6) {
  KeyPair own = make_keypair(), peer = make_keypair();
  testing::LoopbackResponder responder(peer, own.public_key, {.ipv6 = ipv6});
  LogCapture capture;
  auto started = start_wireguard_tunnel(config_for(own, peer, responder.endpoint()));
  ASSERT_TRUE(started.ok()) << started.error().display();
  TunnelDevice& device = *started.value();
  EXPECT_TRUE(capture.contains("[vpn-worker] WireGuard handshake completed"));
  EXPECT_EQ(device.mtu(), 1420u);
  EXPECT_TRUE(::fcntl(device.socket(), F_GETFL) & O_NONBLOCK);

  // Packets of every size cross once each way: a datagram larger than an
  // MTU's worth arrives whole, not cut short.
  const std::vector<Packet> packets = {testing::ipv4_packet(1400, 3), testing::ipv4_packet(64, 4),
                                       testing::ipv4_packet(3000, 5), testing::ipv4_packet(60000, 6)};
  for (const Packet& p : packets) device.transmit(p);
  wg_send_queued_packets(device);
  EXPECT_TRUE(device.outbound().empty());
  ASSERT_TRUE(await_inbound(device, packets.size()));
  wg_receive_datagrams(device);
  ASSERT_EQ(device.inbound().size(), packets.size());
  for (const Packet& p : packets) EXPECT_EQ(device.receive(), p);
  EXPECT_FALSE(device.receive().has_value());

  // Garbage from anywhere: dropped silently.
  capture.clear();
  const int family = ipv6 ? AF_INET6 : AF_INET;
  pelko::testing::Fd stranger(::socket(family, SOCK_DGRAM, 0));
  sockaddr_storage us{};
  socklen_t len = sizeof us;
  ::getsockname(device.socket(), reinterpret_cast<sockaddr*>(&us), &len);
  if (ipv6) {
    reinterpret_cast<sockaddr_in6*>(&us)->sin6_addr = in6addr_loopback;
  } else {
    reinterpret_cast<sockaddr_in*>(&us)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  for (const Packet& junk : {Packet{1, 2, 3}, Packet(148, 1), Packet(200, 4)}) {
    ::sendto(stranger.get(), junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&us), len);
  }
  std::this_thread::sleep_for(50ms);  // loopback delivery; nothing is expected back
  wg_receive_datagrams(device);
  wg_update_timers(device);
  EXPECT_TRUE(device.inbound().empty());
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(responder.packets_echoed(), static_cast<int>(packets.size()));
}

TEST(WgTunnel, DeviceCarriesPacketsOverIPv4) { exercise_device(false); }

TEST(WgTunnel, DeviceCarriesPacketsOverIPv6) {
  std::uint16_t port = 0;
  if (pelko::testing::listen_loopback_v6(port).get() < 0) GTEST_SKIP() << "no IPv6 loopback";
  exercise_device(true);
}

TEST(WgTunnel, SendFailuresAreLoggedAndDropped) {
  KeyPair own = make_keypair(), peer = make_keypair();
  auto engine = create_wireguard_tunnel(config_for(own, peer, ""));
  ASSERT_TRUE(engine.ok());
  // An IPv4 socket cannot reach an IPv6 endpoint.
  PeerEndpoint endpoint;
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
  a6->sin6_family = AF_INET6;
  a6->sin6_addr = in6addr_loopback;
  a6->sin6_port = htons(9);
  endpoint.length = sizeof *a6;
  TunnelDevice device(std::move(engine.value()), UniqueFd(::socket(AF_INET, SOCK_DGRAM, 0)), endpoint);
  LogCapture capture;
  device.transmit(testing::ipv4_packet(100));
  wg_send_queued_packets(device);  // no session yet: the initiation is what fails to go out
  EXPECT_TRUE(device.outbound().empty());
  EXPECT_TRUE(capture.contains(" ERROR vivivarirera_rav::vpn::socks5_server] [wg] udp send_to failed: "))
      << capture.text();
}

// A responder under load answers the first initiation with a cookie reply:
// that is no session yet. The initiation goes again at once, with its mac2,
// and start-up ends with a session and no failed attempt.
TEST(WgTunnel, ResponderUnderLoadGivesASessionAfterItsCookie) {
  KeyPair own = make_keypair(), peer = make_keypair();
  testing::LoopbackResponder responder(peer, own.public_key, {.load_threshold = 0});
  LogCapture capture;
  auto started = start_wireguard_tunnel(config_for(own, peer, responder.endpoint()));
  ASSERT_TRUE(started.ok()) << started.error().display();
  TunnelDevice& device = *started.value();
  EXPECT_TRUE(device.with_engine([](WgEngine& e) { return e.has_session(); }));
  EXPECT_EQ(responder.handshake_messages(), 2);
  EXPECT_FALSE(capture.contains("Handshake attempt")) << capture.text();
  device.transmit(testing::ipv4_packet(100));
  wg_send_queued_packets(device);
  EXPECT_TRUE(await_inbound(device));
}

// A peer that only ever sends cookie replies never gives a session: the
// attempts run out, and each cookie reply gets at most one initiation back.
TEST(WgTunnel, CookieRepliesAloneAreNoSession) {
  KeyPair own = make_keypair(), peer = make_keypair();
  testing::LoopbackResponder responder(peer, own.public_key, {.load_threshold = 0, .only_cookies = true});
  TunnelSettings settings;
  settings.handshake.attempt_timeout = 150ms;
  LogCapture capture;
  auto started = start_wireguard_tunnel(config_for(own, peer, responder.endpoint()), settings);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().display(),
            "Connection error: Handshake failed after 5 attempts: timeout: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(capture.count("timed out"), 4u) << capture.text();
  EXPECT_FALSE(capture.contains("completed"));
  // The first initiation and the one right after its cookie; the retries
  // come no faster than the engine's rekey timeout.
  EXPECT_EQ(responder.handshake_messages(), 2);
}

// While the first handshake runs, datagrams from anyone but the endpoint are
// not looked at: a stranger's junk uses up no attempt.
TEST(WgTunnel, StrangersDoNotUseUpAttempts) {
  KeyPair own = make_keypair(), peer = make_keypair();
  auto engine = create_wireguard_tunnel(config_for(own, peer, ""));
  ASSERT_TRUE(engine.ok());
  pelko::testing::Fd endpoint_socket = pelko::testing::udp_loopback();
  const PeerEndpoint endpoint = loopback_endpoint(pelko::testing::local_port(endpoint_socket.get()));
  auto socket = open_wireguard_socket(endpoint);
  ASSERT_TRUE(socket.ok());
  const sockaddr_in ours = pelko::testing::loopback_address(pelko::testing::local_port(socket->get()));

  // The endpoint lets a stranger speak first, then answers.
  std::thread peer_side([&] {
    WgPeerKeys keys;
    keys.private_key = peer.private_key;
    keys.peer_public = own.public_key;
    WgEngine responder(keys);
    pelko::testing::set_socket_timeouts(endpoint_socket.get(), 5000ms);
    Packet in(2048), out(2048);
    const ssize_t n = ::recv(endpoint_socket.get(), in.data(), in.size(), 0);
    if (n <= 0) return;
    pelko::testing::Fd stranger = pelko::testing::udp_loopback();
    Packet fake_response(92, 0xAB);
    fake_response[0] = 2;
    fake_response[1] = fake_response[2] = fake_response[3] = 0;
    testing::put_mac1(fake_response, own.public_key);
    for (const Packet& junk : {Packet{1, 2, 3}, fake_response, Packet(148, 1), Packet(64, 3), fake_response,
                               Packet{9, 0, 0, 0}, fake_response, Packet(32, 4)}) {
      ::sendto(stranger.get(), junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&ours), sizeof ours);
    }
    std::this_thread::sleep_for(100ms);  // let the junk arrive first
    WgResult r = responder.decapsulate(std::span<const std::uint8_t>(in.data(), static_cast<std::size_t>(n)), out);
    if (r.outcome == WgOutcome::WriteToNetwork) {
      ::sendto(endpoint_socket.get(), r.data.data(), r.data.size(), 0, reinterpret_cast<const sockaddr*>(&ours),
               sizeof ours);
    }
  });
  LogCapture capture;
  auto r = wireguard_handshake_with_retries(*engine.value(), socket->get(), endpoint, {3000ms, 5});
  peer_side.join();
  ASSERT_TRUE(r.ok()) << r.error().display() << "\n" << capture.text();
  EXPECT_TRUE(engine.value()->has_session());
  EXPECT_FALSE(capture.contains("Handshake attempt")) << capture.text();
}

// Idle past the reject time, the session is gone: the packet that starts the
// new handshake waits for it and then goes out once, with no retransmission.
TEST(WgTunnel, PacketWaitsForTheNewSessionAfterExpiry) {
  KeyPair own = make_keypair(), peer = make_keypair();
  testing::LoopbackResponder responder(peer, own.public_key);
  auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
  TunnelSettings settings;
  settings.engine.clock = [ahead] {
    return std::chrono::steady_clock::now().time_since_epoch() + std::chrono::nanoseconds(ahead->load());
  };
  auto started = start_wireguard_tunnel(config_for(own, peer, responder.endpoint()), settings);
  ASSERT_TRUE(started.ok()) << started.error().display();
  TunnelDevice& device = *started.value();
  // The keys are fresh: nothing is due for minutes.
  EXPECT_GT(wg_timer_wait(device), 60s);
  // (The responder refuses initiations closer together than 20 ms.)
  std::this_thread::sleep_for(30ms);

  ahead->store(std::chrono::nanoseconds(181s).count());
  EXPECT_EQ(wg_timer_wait(device), 0ms);  // the keys expired
  wg_update_timers(device);
  const Packet syn = testing::ipv4_packet(60, 9);
  device.transmit(syn);
  wg_send_queued_packets(device);
  EXPECT_EQ(device.with_engine([](WgEngine& e) { return e.staged_packets(); }), 1u);
  // Until the answer comes, the next thing due is the retry (5 s and its jitter).
  const auto retry = wg_timer_wait(device);
  EXPECT_GE(retry, 4900ms);
  EXPECT_LE(retry, 5334ms);
  ASSERT_TRUE(pelko::testing::eventually(
      [&] {
        wg_receive_datagrams(device);
        wg_update_timers(device);
        return !device.inbound().empty();
      },
      10s));
  EXPECT_EQ(device.receive(), syn);
  EXPECT_EQ(device.with_engine([](WgEngine& e) { return e.handshakes_completed(); }), 2u);
  EXPECT_EQ(responder.packets_echoed(), 1);
}

// However many datagrams wait, one receive call handles a bounded batch, so
// that the loop serves its clients in between (here: forged initiations,
// whose mac1 needs only our public key).
TEST(WgTunnel, ReceiveStopsAtItsBound) {
  KeyPair own = make_keypair(), peer = make_keypair();
  testing::LoopbackResponder responder(peer, own.public_key);
  auto started = start_wireguard_tunnel(config_for(own, peer, responder.endpoint()));
  ASSERT_TRUE(started.ok()) << started.error().display();
  TunnelDevice& device = *started.value();
  const sockaddr_in ours = pelko::testing::loopback_address(pelko::testing::local_port(device.socket()));
  pelko::testing::Fd spoofer = pelko::testing::udp_loopback();
  constexpr std::size_t kForged = 2 * TunnelDevice::kReceiveBatch + 2;
  for (std::size_t i = 0; i < kForged; ++i) {
    Packet forged(148, static_cast<std::uint8_t>(i));
    forged[0] = 1;
    forged[1] = forged[2] = forged[3] = 0;
    testing::put_mac1(forged, own.public_key);
    ASSERT_EQ(::sendto(spoofer.get(), forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&ours),
                       sizeof ours),
              148);
  }
  std::this_thread::sleep_for(50ms);  // loopback delivery
  EXPECT_TRUE(wg_receive_datagrams(device));
  EXPECT_TRUE(wg_receive_datagrams(device));
  EXPECT_FALSE(wg_receive_datagrams(device));
  EXPECT_FALSE(wg_receive_datagrams(device));
  // The tunnel still works.
  device.transmit(testing::ipv4_packet(80));
  wg_send_queued_packets(device);
  EXPECT_TRUE(await_inbound(device));
}

// Every connection through the tunnel shares its one socket: a burst of
// full-size datagrams that arrives while the loop is busy elsewhere waits in
// the socket instead of being dropped (the system's default buffer holds
// fewer than a hundred; each loss costs a connection behind the tunnel a
// retransmission timeout).
TEST(WgTunnel, SocketHoldsABurstWhileTheLoopIsBusy) {
  constexpr int kBurst = 2000;
  constexpr std::size_t kFullDatagram = 1452;  // a data message of a 1420-byte packet
  if (::geteuid() != 0 && std::stol(pelko::testing::read_file("/proc/sys/net/core/rmem_max")) < (8 << 20)) {
    GTEST_SKIP() << "needs CAP_NET_ADMIN or net.core.rmem_max of 8 MiB";
  }
  pelko::testing::Fd sender = pelko::testing::udp_loopback();
  const PeerEndpoint endpoint = loopback_endpoint(pelko::testing::local_port(sender.get()));
  auto socket = open_wireguard_socket(endpoint);
  ASSERT_TRUE(socket.ok());
  const sockaddr_in ours = pelko::testing::loopback_address(pelko::testing::local_port(socket->get()));
  const Packet datagram(kFullDatagram, 0x5A);
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(::sendto(sender.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&ours),
                       sizeof ours),
              static_cast<ssize_t>(kFullDatagram));
  }
  int waiting = 0;
  Packet in(2048);
  while (::recv(socket->get(), in.data(), in.size(), MSG_DONTWAIT) == static_cast<ssize_t>(kFullDatagram)) ++waiting;
  EXPECT_EQ(waiting, kBurst);
}

}  // namespace
}  // namespace pelko::vpn
