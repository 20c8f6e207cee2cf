/*
 * Test helpers that build X25519 key pairs, fill synthetic IPv4 and IPv6 packets, and run two
 * engines against each other on a shared manual clock. `EnginePair` drives a full handshake by
 * passing each engine's output straight to the other, and every call writes into the one `out`
 * buffer. `LoopbackResponder` owns a UDP socket and a thread that decapsulates each datagram,
 * sends handshake replies back, and re-encapsulates tunnel packets to echo them. Its atomic
 * counters let the test thread read progress while that thread runs.
 */
#include "unit/vpn/wg_test_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

#include "common/base64.hpp"

namespace pelko::vpn::testing {

namespace {
// Views the raw key bytes as chars so the base64 encoder can take them without a copy.
std::string b64(const std::uint8_t* p, std::size_t n) {
  return base64::encode(std::string_view(reinterpret_cast<const char*>(p), n));
}
}  // namespace

// Both keys are encoded as exactly 32 bytes.
std::string KeyPair::private_text() const { return b64(private_key.data(), 32); }
std::string KeyPair::public_text() const { return b64(public_key.data(), 32); }

KeyPair make_keypair() {
  KeyPair k;
  crypto::x25519_generate(k.private_key);
  if (!crypto::x25519_public(k.private_key, k.public_key)) throw std::runtime_error("x25519_public");
  return k;
}

// Bytes follow seed + 7*i mod 256. The first byte becomes 0x45 and bytes 2–3 hold the total length
// big-endian, so 1400 gives 0x05 0x78.
Packet ipv4_packet(std::size_t size, std::uint8_t seed) {
  Packet p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  return p;
}

// The first byte is 0x60 and bytes 4–5 hold the length minus the 40-byte fixed header, so 100
// gives 0x00 0x3C.
Packet ipv6_packet(std::size_t size, std::uint8_t seed) {
  Packet p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 5);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>((size - 40) >> 8);
  p[5] = static_cast<std::uint8_t>(size - 40);
  return p;
}

Packet bytes_of(const WgResult& r) { return Packet(r.data.begin(), r.data.end()); }

// a alone gets the keepalive setting. With `preshared`, both sides receive the same random key.
// b's load threshold comes from `b_load`.
EnginePair::EnginePair(std::optional<std::uint16_t> a_keepalive, std::uint32_t b_load, bool preshared) {
  WgPeerKeys ak;
  ak.private_key = a_keys.private_key;
  ak.peer_public = b_keys.public_key;
  ak.persistent_keepalive = a_keepalive;
  WgPeerKeys bk;
  bk.private_key = b_keys.private_key;
  bk.peer_public = a_keys.public_key;
  if (preshared) {
    crypto::Key psk;
    crypto::random_bytes(psk);
    ak.preshared_key = psk;
    bk.preshared_key = psk;
  }
  a = std::make_unique<WgEngine>(ak, clock.options());
  b = std::make_unique<WgEngine>(bk, clock.options(b_load));
}

WgResult EnginePair::deliver(WgEngine& to, const Packet& datagram, const WgSource& source) {
  return to.decapsulate(datagram, out, source);
}

// Runs initiation, response, keepalive and then confirmation. Each result is copied into its own
// Packet before the next call writes into `out` again. It succeeds only if every message has its
// expected size, b's final result is Done, and both engines hold a session.
bool EnginePair::handshake() {
  Packet init = bytes_of(a->format_handshake_initiation(out, true));
  Packet response = bytes_of(deliver(*b, init));
  Packet keepalive = bytes_of(deliver(*a, response));
  WgResult last = deliver(*b, keepalive);
  return init.size() == WgEngine::kInitiationSize && response.size() == WgEngine::kResponseSize &&
         keepalive.size() == WgEngine::kKeepaliveSize && last.outcome == WgOutcome::Done && a->has_session() &&
         b->has_session();
}

Packet EnginePair::seal(WgEngine& from, const Packet& packet) {
  WgResult r = from.encapsulate(packet, out);
  // Anything other than a network datagram, such as a packet held back for a handshake, yields an
  // empty Packet.
  if (r.outcome != WgOutcome::WriteToNetwork) return {};
  return bytes_of(r);
}

// The MAC key is the hash of the label followed by the public key.
void put_mac1(std::vector<std::uint8_t>& message, const std::array<std::uint8_t, 32>& public_key) {
  std::array<std::uint8_t, 32> key{};
  const std::string label = "mac1----";
  crypto::hash({crypto::Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), public_key}, key);
  // The last 32 bytes hold mac1 and then mac2. For 148 bytes, mac1 covers bytes 0–115 and is
  // written to 116–131, and mac2 stays as it was.
  const std::size_t at = message.size() - 32;
  crypto::mac(key, crypto::Bytes(message.data(), at), crypto::MutBytes(message.data() + at, 16));
}

LoopbackResponder::LoopbackResponder(const KeyPair& own, const std::array<std::uint8_t, 32>& peer_public,
                                     ResponderOptions options)
    : options_(options) {
  const bool ipv6 = options.ipv6;
  socket_ = UniqueFd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // Binding with a zeroed port lets the system choose one, and getsockname reads it back for
  // `port_`.
  if (socket_.get() < 0 || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    throw std::runtime_error("responder socket");
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  WgPeerKeys keys;
  keys.private_key = own.private_key;
  keys.peer_public = peer_public;
  WgEngineOptions engine_options;
  // The responder engine runs on the real clock, not a ManualClock.
  engine_options.handshakes_per_second_before_load = options.load_threshold;
  engine_ = std::make_unique<WgEngine>(keys, engine_options);
  // The thread starts last, so `run` sees the socket and the engine already set.
  thread_ = std::thread([this] { run(); });
}

// `run` checks `stop_` after each poll of at most 50 ms, so the join returns within about that
// time.
LoopbackResponder::~LoopbackResponder() {
  stop_ = true;
  thread_.join();
}

std::string LoopbackResponder::endpoint() const {
  return (options_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

void LoopbackResponder::run() {
  // `out` is 64 bytes larger than the largest datagram `in` can receive.
  Packet in(65536), out(65600);
  std::uint16_t fake_port = 1;
  while (!stop_) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(socket_.get(), in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    const std::span<const std::uint8_t> datagram(in.data(), static_cast<std::size_t>(n));
    const WgMessage type = WgEngine::message_type(datagram);
    // Counted before decapsulation, so rejected handshake messages count too.
    if (type == WgMessage::Initiation || type == WgMessage::Response) ++handshake_messages_;
    WgSource source = wg_source_of(from, from_len);
    // A new source port on every datagram means a cookie never matches a later message.
    if (options_.only_cookies) source.port = fake_port++;
    WgResult r = engine_->decapsulate(datagram, out, source);
    if (r.outcome == WgOutcome::WriteToNetwork) {
      ::sendto(socket_.get(), r.data.data(), r.data.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    } else if (r.outcome == WgOutcome::WriteToTunnelV4 || r.outcome == WgOutcome::WriteToTunnelV6) {
      // The decrypted packet is copied out before `encapsulate` writes into the same `out`.
      Packet packet = bytes_of(r);
      WgResult sealed = engine_->encapsulate(packet, out);
      if (sealed.outcome == WgOutcome::WriteToNetwork) {
        // Counted before it goes out: the test may look as soon as the echo arrives.
        ++echoed_;
        ::sendto(socket_.get(), sealed.data.data(), sealed.data.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 from_len);
      }
    }
  }
}

}  // namespace pelko::vpn::testing
