#include "vpn/wg_engine.hpp"

#include <cstring>
#include <limits>

namespace pelko::vpn {
namespace {

using namespace crypto;
using Nanos = std::int64_t;

constexpr Nanos kNever = std::numeric_limits<Nanos>::min();
constexpr Nanos ns(std::chrono::nanoseconds d) { return d.count(); }
constexpr Nanos kRekeyAfterTime = ns(WgTiming::rekey_after_time);
constexpr Nanos kRejectAfterTime = ns(WgTiming::reject_after_time);
constexpr Nanos kRekeyAttemptTime = ns(WgTiming::rekey_attempt_time);
constexpr Nanos kRekeyTimeout = ns(WgTiming::rekey_timeout);
constexpr Nanos kKeepaliveTimeout = ns(WgTiming::keepalive_timeout);
constexpr Nanos kCookieRefreshTime = ns(WgTiming::cookie_refresh_time);
constexpr Nanos kSecond = ns(std::chrono::seconds(1));
// Initiations from the peer closer together than this are dropped.
constexpr Nanos kInitiationRate = ns(std::chrono::milliseconds(20));
// Up to this much random delay is added to each handshake retry.
constexpr std::uint32_t kRetryJitterMs = 334;
// Keys are wiped when no new session was made for this long.
constexpr Nanos kZeroKeysAfter = 3 * kRejectAfterTime;

constexpr std::uint8_t kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::uint8_t kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::uint8_t kLabelMac1[] = "mac1----";
constexpr std::uint8_t kLabelCookie[] = "cookie--";
template <std::size_t N>
Bytes label(const std::uint8_t (&s)[N]) {
  return {s, N - 1};  // without the terminating NUL
}

enum MessageType : std::uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kData = 4 };

// True once `since` lies at least `d` before `now` (never when it is unset).
bool elapsed(Nanos now, Nanos since, Nanos d) { return since != kNever && now - since >= d; }

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t load_u64(const std::uint8_t* p) {
  return std::uint64_t{load_u32(p)} | (std::uint64_t{load_u32(p + 4)} << 32);
}
void store_u64(std::uint8_t* p, std::uint64_t v) {
  store_u32(p, static_cast<std::uint32_t>(v));
  store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Sliding window of accepted counters (RFC 6479): a ring of 64-bit blocks,
// so that moving forward clears whole blocks instead of shifting bits.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kBlocks = 128;
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;

  // Whether `counter` would be accepted; changes nothing.
  bool fresh(std::uint64_t counter) const {
    if (counter >= WgTiming::reject_after_messages) return false;
    if (counter > last_) return true;
    if (last_ - counter > kWindow) return false;
    return (ring_[(counter >> 6) % kBlocks] & (1ULL << (counter & 63))) == 0;
  }
  // Marks `counter` seen; false when it was seen or lies behind the window.
  bool accept(std::uint64_t counter) {
    if (counter >= WgTiming::reject_after_messages) return false;
    const std::uint64_t block = counter >> 6;
    if (counter > last_) {
      const std::uint64_t current = last_ >> 6;
      const std::uint64_t diff = std::min(block - current, kBlocks);
      for (std::uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    std::uint64_t& word = ring_[block % kBlocks];
    const std::uint64_t bit = 1ULL << (counter & 63);
    const bool seen = (word & bit) != 0;
    word |= bit;
    return !seen;
  }

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kBlocks> ring_{};
};

// One set of transport keys.
struct Keypair {
  ChaChaPoly send;
  ChaChaPoly receive;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  Nanos created = 0;
  bool initiator = false;
};

}  // namespace

std::string_view wg_error_name(WgError error) noexcept {
  switch (error) {
    case WgError::InvalidPacket: return "InvalidPacket";
    case WgError::WrongPacketType: return "WrongPacketType";
    case WgError::WrongIndex: return "WrongIndex";
    case WgError::WrongKey: return "WrongKey";
    case WgError::InvalidMac: return "InvalidMac";
    case WgError::InvalidAeadTag: return "InvalidAeadTag";
    case WgError::InvalidTimestamp: return "InvalidTai64nTimestamp";
    case WgError::HandshakeFlood: return "HandshakeFlood";
    case WgError::DuplicateCounter: return "DuplicateCounter";
    case WgError::ConnectionExpired: return "ConnectionExpired";
    case WgError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
  }
  return "Unknown";
}

struct WgEngine::State {
  std::function<std::chrono::nanoseconds()> clock;
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  std::uint32_t load_threshold = 64;

  // Identities and values derived from them once.
  Key static_private;
  std::array<std::uint8_t, kKeySize> static_public{};
  std::array<std::uint8_t, kKeySize> peer_public{};
  Key psk;  // all zero without a preshared key
  Key static_static;
  bool static_ok = false;
  std::array<std::uint8_t, kHashSize> mac1_key_peer{}, mac1_key_self{};
  Key cookie_key_peer, cookie_key_self;
  std::array<std::uint8_t, kHashSize> chaining_key0{}, hash_peer0{}, hash_self0{};
  Nanos keepalive_interval = 0;

  // Sessions.
  std::unique_ptr<Keypair> current, previous, next;
  std::uint64_t handshakes_completed = 0;

  // Our initiation waiting for its response.
  struct Pending {
    bool active = false;
    std::uint32_t local_index = 0;
    Key ephemeral;
    Secret<kHashSize> chaining_key;
    Secret<kHashSize> hash;
    Nanos sent_at = kNever;
    void clear() {
      active = false;
      ephemeral.clear();
      chaining_key.clear();
      hash.clear();
    }
  } pending;
  Nanos last_initiation_sent = kNever;
  Nanos attempts_started = kNever;
  Nanos retry_jitter = 0;
  bool handshake_wanted = false;
  std::array<std::uint8_t, kTimestampSize> last_timestamp_sent{};

  // A cookie the peer gave us, and the mac1 of our last handshake message.
  Secret<kMacSize> cookie;
  Nanos cookie_received = kNever;
  std::array<std::uint8_t, kMacSize> last_mac1{};
  std::uint32_t last_mac1_index = 0;
  bool last_mac1_valid = false;

  // Responder state.
  std::array<std::uint8_t, kTimestampSize> greatest_timestamp{};
  Nanos last_initiation_consumed = kNever;
  Key cookie_secret;
  Nanos cookie_secret_made = kNever;
  Nanos load_window_start = kNever;
  std::uint32_t load_count = 0;

  // Timers.
  Nanos last_sent = kNever;
  Nanos session_derived = kNever;
  Nanos keepalive_due_since = kNever;    // data arrived and nothing was sent since
  Nanos data_unanswered_since = kNever;  // data sent and nothing arrived since

  Nanos now() const { return clock().count(); }

  static WgResult done() { return {}; }
  static WgResult error(WgError e) { return {WgOutcome::Error, e, {}}; }
  static WgResult network(std::span<std::uint8_t> out, std::size_t n) {
    return {WgOutcome::WriteToNetwork, WgError::InvalidPacket, out.first(n)};
  }

  bool index_in_use(std::uint32_t index) const {
    for (const auto* kp : {current.get(), previous.get(), next.get()}) {
      if (kp && kp->local_index == index) return true;
    }
    return pending.active && pending.local_index == index;
  }
  std::uint32_t new_index() const {
    for (;;) {
      std::uint32_t i = random_u32();
      if (!index_in_use(i)) return i;
    }
  }

  bool usable_for_sending(const Keypair* kp, Nanos t) const {
    return kp && kp->send_counter < WgTiming::reject_after_messages && t - kp->created < kRejectAfterTime;
  }

  void note_sent(Nanos t) {
    last_sent = t;
    keepalive_due_since = kNever;
  }
  void note_received() { data_unanswered_since = kNever; }

  void wipe_sessions() {
    current.reset();
    previous.reset();
    next.reset();
    pending.clear();
    handshake_wanted = false;
    attempts_started = kNever;
    keepalive_due_since = kNever;
    data_unanswered_since = kNever;
  }

  // mac1 (and mac2 when we hold a fresh cookie) over a handshake message.
  void add_macs(std::uint8_t* msg, std::size_t size, Bytes mac1_key, std::uint32_t sender, Nanos t) {
    std::uint8_t* mac1_at = msg + size - 2 * kMacSize;
    std::uint8_t* mac2_at = msg + size - kMacSize;
    mac(mac1_key, Bytes(msg, size - 2 * kMacSize), MutBytes(mac1_at, kMacSize));
    if (cookie_received != kNever && t - cookie_received < kCookieRefreshTime) {
      mac(cookie, Bytes(msg, size - kMacSize), MutBytes(mac2_at, kMacSize));
    } else {
      std::memset(mac2_at, 0, kMacSize);
    }
    std::memcpy(last_mac1.data(), mac1_at, kMacSize);
    last_mac1_index = sender;
    last_mac1_valid = true;
  }

  std::array<std::uint8_t, kTimestampSize> next_timestamp() {
    auto ts = tai64n(wall_clock());
    // Only coarse time goes on the wire (the low 24 bits of the nanoseconds are cleared).
    ts[9] = 0;
    ts[10] = 0;
    ts[11] = 0;
    if (std::memcmp(ts.data(), last_timestamp_sent.data(), kTimestampSize) <= 0) {
      ts = last_timestamp_sent;
      for (int i = kTimestampSize - 1; i >= 0 && ++ts[i] == 0; --i) {
      }
    }
    last_timestamp_sent = ts;
    return ts;
  }

  WgResult write_initiation(Nanos t, std::span<std::uint8_t> out) {
    if (out.size() < kInitiationSize) return error(WgError::DestinationBufferTooSmall);
    if (!static_ok) return error(WgError::WrongKey);
    pending.clear();
    pending.local_index = new_index();
    x25519_generate(pending.ephemeral);
    std::uint8_t* msg = out.data();
    std::memset(msg, 0, kInitiationSize);
    msg[0] = kInitiation;
    store_u32(msg + 4, pending.local_index);
    if (!x25519_public(pending.ephemeral, MutBytes(msg + 8, kKeySize))) return error(WgError::WrongKey);

    Secret<kHashSize>& ck = pending.chaining_key;
    Secret<kHashSize>& h = pending.hash;
    ck.bytes = chaining_key0;
    h.bytes = hash_peer0;
    Key k, shared;
    kdf(ck, Bytes(msg + 8, kKeySize), ck.data(), nullptr, nullptr);
    hash({h, Bytes(msg + 8, kKeySize)}, h);
    if (!x25519(pending.ephemeral, peer_public, shared)) return error(WgError::WrongKey);
    kdf(ck, shared, ck.data(), k.data(), nullptr);
    if (!aead_seal(k, 0, h, static_public, msg + 40)) return error(WgError::InvalidAeadTag);
    hash({h, Bytes(msg + 40, kKeySize + kTagSize)}, h);
    kdf(ck, static_static, ck.data(), k.data(), nullptr);
    const auto ts = next_timestamp();
    if (!aead_seal(k, 0, h, ts, msg + 88)) return error(WgError::InvalidAeadTag);
    hash({h, Bytes(msg + 88, kTimestampSize + kTagSize)}, h);

    add_macs(msg, kInitiationSize, mac1_key_peer, pending.local_index, t);
    pending.active = true;
    pending.sent_at = t;
    last_initiation_sent = t;
    if (attempts_started == kNever) attempts_started = t;
    retry_jitter = static_cast<Nanos>(random_u32() % kRetryJitterMs) * 1'000'000;
    handshake_wanted = false;
    note_sent(t);
    return network(out, kInitiationSize);
  }

  // A transport message with `packet` (empty: a keepalive) under `kp`.
  WgResult seal_data(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out, Nanos t) {
    const std::size_t size = encapsulated_size(packet.size());
    if (out.size() < size) return error(WgError::DestinationBufferTooSmall);
    const std::size_t padded = size - 32;
    std::uint8_t* msg = out.data();
    const std::uint64_t counter = kp.send_counter;
    if (!packet.empty()) std::memmove(msg + 16, packet.data(), packet.size());
    std::memset(msg + 16 + packet.size(), 0, padded - packet.size());
    std::memset(msg, 0, 4);
    msg[0] = kData;
    store_u32(msg + 4, kp.remote_index);
    store_u64(msg + 8, counter);
    if (!kp.send.seal(counter, {}, Bytes(msg + 16, padded), msg + 16)) return error(WgError::InvalidAeadTag);
    ++kp.send_counter;
    note_sent(t);
    if (!packet.empty() && data_unanswered_since == kNever) data_unanswered_since = t;
    // Keep the keys fresh: a new handshake once these keys are old or worn.
    if (kp.send_counter >= WgTiming::rekey_after_messages || (kp.initiator && t - kp.created >= kRekeyAfterTime)) {
      handshake_wanted = true;
    }
    return network(out, size);
  }

  // Is the peer's load on us so high that handshakes must carry a cookie?
  bool under_load(Nanos t) {
    if (load_window_start == kNever || t - load_window_start >= kSecond) {
      load_window_start = t;
      load_count = 0;
    }
    return ++load_count > load_threshold;
  }

  // The cookie a sender at `source` must prove it holds.
  void cookie_for(Bytes source, Nanos t, MutBytes out16) {
    if (cookie_secret_made == kNever || t - cookie_secret_made >= kCookieRefreshTime) {
      random_bytes(cookie_secret);
      cookie_secret_made = t;
    }
    mac(cookie_secret, source, out16);
  }

  // Under load, a handshake message without a valid mac2 gets a cookie reply.
  // Returns true (with `result` set) when the message must not be processed.
  bool check_load(std::span<const std::uint8_t> msg, Bytes source, std::span<std::uint8_t> out, Nanos t,
                  WgResult& result) {
    if (!under_load(t)) return false;
    Secret<kMacSize> expected;
    cookie_for(source, t, expected);
    Secret<kMacSize> mac2;
    mac(expected, Bytes(msg.data(), msg.size() - kMacSize), mac2);
    if (equal(mac2, Bytes(msg.data() + msg.size() - kMacSize, kMacSize))) return false;
    // A cookie reply: the cookie sealed to the message's mac1.
    std::uint8_t* reply = out.data();
    std::memset(reply, 0, kCookieReplySize);
    reply[0] = kCookieReply;
    std::memcpy(reply + 4, msg.data() + 4, 4);
    random_bytes(MutBytes(reply + 8, kXNonceSize));
    const Bytes mac1(msg.data() + msg.size() - 2 * kMacSize, kMacSize);
    if (!xaead_seal(cookie_key_self, Bytes(reply + 8, kXNonceSize), mac1, expected, reply + 32)) {
      result = error(WgError::InvalidAeadTag);
    } else {
      result = network(out, kCookieReplySize);
    }
    return true;
  }

  WgResult consume_initiation(std::span<const std::uint8_t> msg, Bytes source, std::span<std::uint8_t> out, Nanos t) {
    if (!equal(mac_of(mac1_key_self, msg), Bytes(msg.data() + 116, kMacSize))) return error(WgError::InvalidMac);
    if (out.size() < kResponseSize) return error(WgError::DestinationBufferTooSmall);
    WgResult load_result;
    if (check_load(msg, source, out, t, load_result)) return load_result;
    if (!static_ok) return error(WgError::WrongKey);

    const std::uint8_t* e = msg.data() + 8;
    Secret<kHashSize> ck, h;
    ck.bytes = chaining_key0;
    h.bytes = hash_self0;
    Key k, shared;
    kdf(ck, Bytes(e, kKeySize), ck.data(), nullptr, nullptr);
    hash({h, Bytes(e, kKeySize)}, h);
    if (!x25519(static_private, Bytes(e, kKeySize), shared)) return error(WgError::WrongKey);
    kdf(ck, shared, ck.data(), k.data(), nullptr);
    std::array<std::uint8_t, kKeySize> their_static{};
    if (!aead_open(k, 0, h, Bytes(msg.data() + 40, kKeySize + kTagSize), their_static.data())) {
      return error(WgError::InvalidAeadTag);
    }
    if (!equal(their_static, peer_public)) return error(WgError::WrongKey);
    hash({h, Bytes(msg.data() + 40, kKeySize + kTagSize)}, h);
    kdf(ck, static_static, ck.data(), k.data(), nullptr);
    std::array<std::uint8_t, kTimestampSize> ts{};
    if (!aead_open(k, 0, h, Bytes(msg.data() + 88, kTimestampSize + kTagSize), ts.data())) {
      return error(WgError::InvalidAeadTag);
    }
    hash({h, Bytes(msg.data() + 88, kTimestampSize + kTagSize)}, h);
    if (std::memcmp(ts.data(), greatest_timestamp.data(), kTimestampSize) <= 0) return error(WgError::InvalidTimestamp);
    if (elapsed(t, last_initiation_consumed, 0) && t - last_initiation_consumed < kInitiationRate) {
      return error(WgError::HandshakeFlood);
    }
    greatest_timestamp = ts;
    last_initiation_consumed = t;
    note_received();

    // The response.
    const std::uint32_t their_index = load_u32(msg.data() + 4);
    const std::uint32_t our_index = new_index();
    std::uint8_t* r = out.data();
    std::memset(r, 0, kResponseSize);
    r[0] = kResponse;
    store_u32(r + 4, our_index);
    store_u32(r + 8, their_index);
    Key ephemeral;
    x25519_generate(ephemeral);
    if (!x25519_public(ephemeral, MutBytes(r + 12, kKeySize))) return error(WgError::WrongKey);
    kdf(ck, Bytes(r + 12, kKeySize), ck.data(), nullptr, nullptr);
    hash({h, Bytes(r + 12, kKeySize)}, h);
    if (!x25519(ephemeral, Bytes(e, kKeySize), shared)) return error(WgError::WrongKey);
    kdf(ck, shared, ck.data(), nullptr, nullptr);
    if (!x25519(ephemeral, peer_public, shared)) return error(WgError::WrongKey);
    kdf(ck, shared, ck.data(), nullptr, nullptr);
    Secret<kHashSize> tau;
    kdf(ck, psk, ck.data(), tau.data(), k.data());
    hash({h, tau}, h);
    if (!aead_seal(k, 0, h, {}, r + 44)) return error(WgError::InvalidAeadTag);
    add_macs(r, kResponseSize, mac1_key_peer, our_index, t);

    // Keys: the initiator's sending key is our receiving key.
    Key receive_key, send_key;
    kdf(ck, {}, receive_key.data(), send_key.data(), nullptr);
    auto kp = std::make_unique<Keypair>();
    if (!kp->send.set_key(send_key) || !kp->receive.set_key(receive_key)) return error(WgError::InvalidAeadTag);
    kp->local_index = our_index;
    kp->remote_index = their_index;
    kp->created = t;
    kp->initiator = false;
    // Confirmed (and made current) by the first transport message under it.
    next = std::move(kp);
    previous.reset();
    session_derived = t;
    ++handshakes_completed;
    note_sent(t);
    return network(out, kResponseSize);
  }

  WgResult consume_response(std::span<const std::uint8_t> msg, Bytes source, std::span<std::uint8_t> out, Nanos t) {
    if (!equal(mac_of(mac1_key_self, msg), Bytes(msg.data() + 60, kMacSize))) return error(WgError::InvalidMac);
    if (out.size() < kCookieReplySize) return error(WgError::DestinationBufferTooSmall);
    WgResult load_result;
    if (check_load(msg, source, out, t, load_result)) return load_result;
    if (!pending.active || load_u32(msg.data() + 8) != pending.local_index) return error(WgError::WrongIndex);

    const std::uint8_t* e = msg.data() + 12;
    Secret<kHashSize> ck = pending.chaining_key;
    Secret<kHashSize> h = pending.hash;
    Key k, shared;
    kdf(ck, Bytes(e, kKeySize), ck.data(), nullptr, nullptr);
    hash({h, Bytes(e, kKeySize)}, h);
    if (!x25519(pending.ephemeral, Bytes(e, kKeySize), shared)) return error(WgError::WrongKey);
    kdf(ck, shared, ck.data(), nullptr, nullptr);
    if (!x25519(static_private, Bytes(e, kKeySize), shared)) return error(WgError::WrongKey);
    kdf(ck, shared, ck.data(), nullptr, nullptr);
    Secret<kHashSize> tau;
    kdf(ck, psk, ck.data(), tau.data(), k.data());
    hash({h, tau}, h);
    std::uint8_t empty[1];
    if (!aead_open(k, 0, h, Bytes(msg.data() + 44, kTagSize), empty)) return error(WgError::InvalidAeadTag);

    Key send_key, receive_key;
    kdf(ck, {}, send_key.data(), receive_key.data(), nullptr);
    auto kp = std::make_unique<Keypair>();
    if (!kp->send.set_key(send_key) || !kp->receive.set_key(receive_key)) return error(WgError::InvalidAeadTag);
    kp->local_index = pending.local_index;
    kp->remote_index = load_u32(msg.data() + 4);
    kp->created = t;
    kp->initiator = true;
    pending.clear();
    attempts_started = kNever;
    handshake_wanted = false;
    if (next) {
      previous = std::move(next);
    } else {
      previous = std::move(current);
    }
    current = std::move(kp);
    session_derived = t;
    ++handshakes_completed;
    note_received();
    // A keepalive confirms the session to the responder at once.
    return seal_data(*current, {}, out, t);
  }

  WgResult consume_cookie_reply(std::span<const std::uint8_t> msg, Nanos t) {
    if (!last_mac1_valid || load_u32(msg.data() + 4) != last_mac1_index) return error(WgError::WrongIndex);
    Secret<kMacSize> value;
    if (!xaead_open(cookie_key_peer, Bytes(msg.data() + 8, kXNonceSize), last_mac1,
                    Bytes(msg.data() + 32, kMacSize + kTagSize), value.data())) {
      return error(WgError::InvalidAeadTag);
    }
    cookie = value;
    cookie_received = t;
    return done();
  }

  WgResult consume_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out, Nanos t) {
    const std::uint32_t index = load_u32(msg.data() + 4);
    std::unique_ptr<Keypair>* slot = nullptr;
    for (auto* s : {&current, &next, &previous}) {
      if (*s && (*s)->local_index == index) slot = s;
    }
    if (!slot) return error(WgError::WrongIndex);
    Keypair& kp = **slot;
    if (t - kp.created >= kRejectAfterTime) return error(WgError::ConnectionExpired);
    const std::uint64_t counter = load_u64(msg.data() + 8);
    if (!kp.replay.fresh(counter)) return error(WgError::DuplicateCounter);
    const std::size_t plain_size = msg.size() - 32;
    if (out.size() < plain_size) return error(WgError::DestinationBufferTooSmall);
    if (!kp.receive.open(counter, {}, Bytes(msg.data() + 16, msg.size() - 16), out.data())) {
      return error(WgError::InvalidAeadTag);
    }
    if (!kp.replay.accept(counter)) return error(WgError::DuplicateCounter);
    if (slot == &next) {
      // The initiator used the new keys: they become current.
      previous = std::move(current);
      current = std::move(next);
    }
    note_received();
    Keypair& used = slot == &next ? *current : kp;
    // Keys we made as initiator are renewed a little before the peer would drop them.
    if (&used == current.get() && used.initiator &&
        t - used.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      handshake_wanted = true;
    }
    if (plain_size == 0) return done();  // keepalive

    if (keepalive_due_since == kNever) keepalive_due_since = t;
    const std::uint8_t version = out[0] >> 4;
    if (version == 4 && plain_size >= 20) {
      const std::size_t total = (std::size_t{out[2]} << 8) | out[3];
      if (total >= 20 && total <= plain_size) return {WgOutcome::WriteToTunnelV4, WgError::InvalidPacket, out.first(total)};
    } else if (version == 6 && plain_size >= 40) {
      const std::size_t total = 40 + ((std::size_t{out[4]} << 8) | out[5]);
      if (total <= plain_size) return {WgOutcome::WriteToTunnelV6, WgError::InvalidPacket, out.first(total)};
    }
    return error(WgError::InvalidPacket);
  }

  std::array<std::uint8_t, kMacSize> mac_of(Bytes key, std::span<const std::uint8_t> msg) const {
    std::array<std::uint8_t, kMacSize> m{};
    mac(key, Bytes(msg.data(), msg.size() - 2 * kMacSize), m);
    return m;
  }

  // A handshake if one is wanted and the last is old enough.
  std::optional<WgResult> maybe_initiate(Nanos t, std::span<std::uint8_t> out) {
    if (!handshake_wanted || pending.active) return std::nullopt;
    if (elapsed(t, last_initiation_sent, 0) && t - last_initiation_sent < kRekeyTimeout) return std::nullopt;
    return write_initiation(t, out);
  }
};

WgEngine::WgEngine(const WgPeerKeys& keys, WgEngineOptions options) : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.clock = options.clock ? std::move(options.clock) : [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  };
  s.wall_clock = options.wall_clock ? std::move(options.wall_clock) : [] { return std::chrono::system_clock::now(); };
  s.load_threshold = options.handshakes_per_second_before_load;
  s.static_private = keys.private_key;
  s.peer_public = keys.peer_public;
  if (keys.preshared_key) s.psk = *keys.preshared_key;
  if (keys.persistent_keepalive && *keys.persistent_keepalive > 0) {
    s.keepalive_interval = Nanos{*keys.persistent_keepalive} * kSecond;
  }
  s.static_ok = x25519_public(s.static_private, s.static_public) && x25519(s.static_private, s.peer_public, s.static_static);

  hash({label(kLabelMac1), s.peer_public}, s.mac1_key_peer);
  hash({label(kLabelMac1), s.static_public}, s.mac1_key_self);
  hash({label(kLabelCookie), s.peer_public}, s.cookie_key_peer);
  hash({label(kLabelCookie), s.static_public}, s.cookie_key_self);
  hash({label(kConstruction)}, s.chaining_key0);
  std::array<std::uint8_t, kHashSize> h0{};
  hash({s.chaining_key0, label(kIdentifier)}, h0);
  hash({h0, s.peer_public}, s.hash_peer0);
  hash({h0, s.static_public}, s.hash_self0);
}

WgEngine::~WgEngine() = default;

WgResult WgEngine::format_handshake_initiation(std::span<std::uint8_t> out, bool force) {
  State& s = *s_;
  const Nanos t = s.now();
  if (!force && elapsed(t, s.last_initiation_sent, 0) && t - s.last_initiation_sent < kRekeyTimeout) {
    return State::done();
  }
  return s.write_initiation(t, out);
}

WgResult WgEngine::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                               std::span<const std::uint8_t> source) {
  State& s = *s_;
  if (datagram.size() < 4) return State::error(WgError::InvalidPacket);
  // The type is a little-endian 32-bit word: the three reserved bytes are zero.
  const std::uint32_t type = load_u32(datagram.data());
  const Nanos t = s.now();
  switch (type) {
    case kInitiation:
      if (datagram.size() != kInitiationSize) return State::error(WgError::InvalidPacket);
      return s.consume_initiation(datagram, source, out, t);
    case kResponse:
      if (datagram.size() != kResponseSize) return State::error(WgError::InvalidPacket);
      return s.consume_response(datagram, source, out, t);
    case kCookieReply:
      if (datagram.size() != kCookieReplySize) return State::error(WgError::InvalidPacket);
      return s.consume_cookie_reply(datagram, t);
    case kData:
      if (datagram.size() < kKeepaliveSize) return State::error(WgError::InvalidPacket);
      return s.consume_data(datagram, out, t);
    default:
      return State::error(WgError::WrongPacketType);
  }
}

WgResult WgEngine::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  State& s = *s_;
  const Nanos t = s.now();
  if (s.usable_for_sending(s.current.get(), t)) return s.seal_data(*s.current, packet, out, t);
  // No usable session: the packet is dropped (the stack above retransmits)
  // and a handshake starts.
  s.handshake_wanted = true;
  if (auto initiation = s.maybe_initiate(t, out)) return *initiation;
  return State::done();
}

WgResult WgEngine::update_timers(std::span<std::uint8_t> out) {
  State& s = *s_;
  const Nanos t = s.now();
  if (elapsed(t, s.session_derived, kZeroKeysAfter)) {
    s.wipe_sessions();
    s.session_derived = kNever;
    return State::done();
  }
  for (auto* slot : {&s.current, &s.previous, &s.next}) {
    if (*slot && t - (*slot)->created >= kRejectAfterTime) slot->reset();
  }
  if (s.pending.active && t - s.pending.sent_at >= kRekeyTimeout + s.retry_jitter) {
    if (elapsed(t, s.attempts_started, kRekeyAttemptTime)) {
      // Give up until something wants the tunnel again.
      s.pending.clear();
      s.attempts_started = kNever;
      s.handshake_wanted = false;
      return State::done();
    }
    return s.write_initiation(t, out);
  }
  if (elapsed(t, s.data_unanswered_since, kKeepaliveTimeout + kRekeyTimeout)) {
    // We sent data and heard nothing back: the session may be dead.
    s.data_unanswered_since = kNever;
    s.handshake_wanted = true;
  }
  const bool usable = s.usable_for_sending(s.current.get(), t);
  const bool persistent_due = s.keepalive_interval > 0 && (s.last_sent == kNever || t - s.last_sent >= s.keepalive_interval);
  if (persistent_due && !usable) s.handshake_wanted = true;
  if (auto initiation = s.maybe_initiate(t, out)) return *initiation;
  if (usable && (elapsed(t, s.keepalive_due_since, kKeepaliveTimeout) || persistent_due)) {
    return s.seal_data(*s.current, {}, out, t);
  }
  return State::done();
}

bool WgEngine::has_session() const noexcept { return s_->current != nullptr; }
std::uint64_t WgEngine::handshakes_completed() const noexcept { return s_->handshakes_completed; }
std::optional<std::uint32_t> WgEngine::session_index() const noexcept {
  if (!s_->current) return std::nullopt;
  return s_->current->local_index;
}

}  // namespace pelko::vpn
