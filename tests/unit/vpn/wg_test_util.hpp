#pragma once
// Helpers for the WireGuard tests: keys, IP packets, a hand-driven clock,
// a pair of engines, and a responder engine serving a UDP socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vpn/wg_engine.hpp"
#include "vpn/wg_tunnel.hpp"

namespace pelko::vpn::testing {

using Packet = std::vector<std::uint8_t>;

struct KeyPair {
  crypto::Key private_key;
  std::array<std::uint8_t, 32> public_key{};
  std::string private_text() const;
  std::string public_text() const;
};
KeyPair make_keypair();

// An IPv4 (or IPv6) packet of `size` bytes whose header length field fits
// and whose body is a pattern from `seed`.
Packet ipv4_packet(std::size_t size, std::uint8_t seed = 1);
Packet ipv6_packet(std::size_t size, std::uint8_t seed = 1);

// Time that moves only when told, for both clocks of an engine.
struct ManualClock {
  std::chrono::nanoseconds now{std::chrono::seconds(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  void advance(std::chrono::nanoseconds d) {
    now += d;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  WgEngineOptions options(std::uint32_t load_threshold = 64) {
    WgEngineOptions o;
    o.clock = [this] { return now; };
    o.wall_clock = [this] { return wall; };
    o.handshakes_per_second_before_load = load_threshold;
    return o;
  }
};

Packet bytes_of(const WgResult& r);

// Two engines that know each other, on one manual clock.
struct EnginePair {
  ManualClock clock;
  KeyPair a_keys = make_keypair();
  KeyPair b_keys = make_keypair();
  std::unique_ptr<WgEngine> a;  // initiator
  std::unique_ptr<WgEngine> b;  // responder
  Packet out = Packet(4096);

  explicit EnginePair(std::optional<std::uint16_t> a_keepalive = std::nullopt, std::uint32_t b_load = 64,
                      bool preshared = true);
  // Hands one datagram to an engine and returns the result (data copied out).
  WgResult deliver(WgEngine& to, const Packet& datagram, const WgSource& source = {});
  // Initiation, response and the confirming keepalive; true when both have a session.
  bool handshake();
  // a seals `packet`; the datagram.
  Packet seal(WgEngine& from, const Packet& packet);
};

struct ResponderOptions {
  bool ipv6 = false;
  std::uint32_t load_threshold = 64;  // handshakes per second; 0: always under load
  // Binds every cookie to a sender that never comes back, so that no mac2
  // ever holds: the responder only ever sends cookie replies.
  bool only_cookies = false;
};

// A responder engine on a UDP socket of its own (127.0.0.1 or ::1) in a
// thread: answers handshakes and echoes every IP packet (of any size) back
// through the tunnel. Stopped and joined at the end.
class LoopbackResponder {
 public:
  LoopbackResponder(const KeyPair& own, const std::array<std::uint8_t, 32>& peer_public, ResponderOptions options = {});
  ~LoopbackResponder();
  std::uint16_t port() const { return port_; }
  std::string endpoint() const;
  int packets_echoed() const { return echoed_.load(); }
  int handshake_messages() const { return handshake_messages_.load(); }

 private:
  void run();
  ResponderOptions options_;
  UniqueFd socket_;
  std::uint16_t port_ = 0;
  std::unique_ptr<WgEngine> engine_;
  std::atomic<bool> stop_{false};
  std::atomic<int> echoed_{0};
  std::atomic<int> handshake_messages_{0};
  std::thread thread_;
};

// The mac1 a handshake message needs to reach the holder of `public_key`:
// all that a stranger needs to make the receiver look at a forged message.
void put_mac1(std::vector<std::uint8_t>& message, const std::array<std::uint8_t, 32>& public_key);

}  // namespace pelko::vpn::testing
