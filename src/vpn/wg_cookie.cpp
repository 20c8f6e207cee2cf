/*
 * Computes and checks the two trailing 16-byte macs of handshake messages and runs the cookie
 * exchange between the two ends. CookieJar, on the sending side, derives its mac1 key and
 * cookie-reply key from the peer's public key, and CookieGuard, on the receiving side, derives the
 * same two keys from its own public key, so both ends agree. add_macs must run before
 * consume_reply, which only accepts a reply matching the last message it signed. The guard checks
 * mac2 only once a second's message count passes its threshold, and even a matching mac2 must
 * still pass the per-address RateLimiter.
 */
#include "vpn/wg_cookie.hpp"

#include <algorithm>
#include <cstring>

#include "vpn/wg_handshake.hpp"

namespace pelko::vpn::wg {
namespace {

using namespace crypto;

constexpr std::uint8_t kLabelMac1[] = "mac1----";
constexpr std::uint8_t kLabelCookie[] = "cookie--";
// Nanoseconds, the unit of every Nanos time here; the load window, the sweep interval and the idle
// limit are each one second.
constexpr Nanos kSecond = 1'000'000'000;

// Turns a string-literal array into a span of its characters: "mac1----" is a 9-byte array, so N -
// 1 = 8 bytes go into the hash.
template <std::size_t N>
Bytes label(const std::uint8_t (&s)[N]) {
  return {s, N - 1};  // without the terminating NUL
}

// The message before its two macs, and the mac fields.
Bytes before_macs(std::span<const std::uint8_t> msg) { return msg.first(msg.size() - 2 * kMacSize); }
// For a 148-byte message, mac1 sits at bytes 116..131 and mac2 at 132..147, and before_macs covers
// bytes 0..115; each helper needs at least 2 * kMacSize bytes.
Bytes mac1_of(std::span<const std::uint8_t> msg) { return msg.subspan(msg.size() - 2 * kMacSize, kMacSize); }
Bytes mac2_of(std::span<const std::uint8_t> msg) { return msg.last(kMacSize); }

}  // namespace

// Same derivation as CookieGuard's constructor, applied to the peer's key, so the peer's guard
// verifies mac1 and seals cookies we can open.
CookieJar::CookieJar(std::span<const std::uint8_t, kKeySize> peer_public) {
  hash({label(kLabelMac1), peer_public}, mac1_key_);
  hash({label(kLabelCookie), peer_public}, cookie_key_);
}

void CookieJar::add_macs(std::span<std::uint8_t> msg, std::uint32_t sender, Nanos t) {
  const MutBytes mac1 = msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
  const MutBytes mac2 = msg.last(kMacSize);
  mac(mac1_key_, before_macs(msg), mac1);
  // mac2 is keyed by the cookie and covers everything before it, mac1 included, so mac1 must be
  // written first; with no cookie, or one older than kCookieRefreshTime, mac2 is sent as zeros.
  if (cookie_received_ != kNever && t - cookie_received_ < kCookieRefreshTime) {
    mac(cookie_, msg.first(msg.size() - kMacSize), mac2);
  } else {
    std::fill(mac2.begin(), mac2.end(), 0);
  }
  // Kept so that a cookie reply, sealed with this mac1 as associated data and carrying this sender
  // index, can be matched and opened; a newer message replaces both.
  std::copy(mac1.begin(), mac1.end(), last_mac1_.begin());
  last_mac1_sender_ = sender;
  last_mac1_valid_ = true;
}

std::optional<WgError> CookieJar::consume_reply(std::span<const std::uint8_t> msg, Nanos t) {
  // Bytes 4..7 of the reply hold our sender index, 8..31 the nonce, and 32..63 the sealed cookie
  // and its tag; a reply before any add_macs call, or for another index, is refused.
  if (!last_mac1_valid_ || load_u32(msg.data() + 4) != last_mac1_sender_) return WgError::WrongIndex;
  Secret<kMacSize> value;
  if (!xaead_open(cookie_key_, msg.subspan(8, kXNonceSize), last_mac1_, msg.subspan(32, kMacSize + kTagSize),
                  value.data())) {
    return WgError::InvalidAeadTag;
  }
  // Only a reply that authenticates replaces the cookie and restarts its freshness clock.
  cookie_ = value;
  cookie_received_ = t;
  return std::nullopt;
}

// Starts with 64 buckets and a hash seed built from two random words, one for each half of its 64
// bits.
RateLimiter::RateLimiter() { table_ = decltype(table_)(64, KeyHash{(std::uint64_t{random_u32()} << 32) | random_u32()}); }

std::size_t RateLimiter::KeyHash::operator()(const Key& k) const noexcept {
  // A keyed mix, so that senders cannot choose addresses that collide.
  std::uint64_t x = (k.high ^ seed) * 0x9E3779B97F4A7C15ULL;
  x ^= (k.low + (seed >> 7)) * 0xC2B2AE3D27D4EB4FULL;
  x ^= x >> 29;
  return static_cast<std::size_t>(x * 0xBF58476D1CE4E5B9ULL);
}

// Runs at most once per second however often allow is called, so erase_if scans the table no more
// often than that.
void RateLimiter::sweep(Nanos t) {
  if (last_sweep_ != kNever && t - last_sweep_ < kSecond) return;
  // A bucket idle for a second is full again: forgetting it changes nothing.
  std::erase_if(table_, [t](const auto& entry) { return t - entry.second.last >= kSecond; });
  last_sweep_ = t;
}

bool RateLimiter::allow(const WgSource& source, Nanos t) {
  sweep(t);
  Key key;
  const std::uint8_t* a = source.address.data();
  // The IPv4 address goes in the low word with a marker above it and the high word stays zero,
  // while an IPv6 key always has its high word's low bit set, so the two never meet; any other
  // length leaves both words zero and shares one bucket.
  if (source.address_length == 4) {
    key.low = 0xFFFF00000000ULL | load_u32(a);
  } else if (source.address_length == 16) {
    key.high = load_u64(a) | 1;  // the /64; the low bit keeps it apart from IPv4 keys
  }
  auto it = table_.find(key);
  if (it == table_.end()) {
    // A full table refuses only unseen addresses; known ones keep their buckets.
    if (table_.size() >= kMaxEntries) return false;
    // A new address starts one packet below a full burst: 250 ms minus 50 ms leaves 200 ms of
    // credit, four more immediate handshakes.
    table_.emplace(key, Bucket{kBurst - kPacketCost, t});
    return true;
  }
  Bucket& b = it->second;
  // Tokens are nanoseconds of credit, refilled one per elapsed nanosecond and capped at kBurst; a
  // clock that went backwards adds nothing. Example: 0 tokens and 60 ms later gives 60 ms, enough
  // for one 50 ms packet, leaving 10 ms.
  b.tokens = std::min(kBurst, b.tokens + std::max<Nanos>(t - b.last, 0));
  b.last = t;
  if (b.tokens < kPacketCost) return false;
  b.tokens -= kPacketCost;
  return true;
}

CookieGuard::CookieGuard(std::span<const std::uint8_t, kKeySize> own_public, std::uint32_t load_threshold)
    : load_threshold_(load_threshold) {
  // Derived from our own public key, matching what a peer's CookieJar derives from it.
  hash({label(kLabelMac1), own_public}, mac1_key_);
  hash({label(kLabelCookie), own_public}, cookie_key_);
}

// Recomputes the keyed mac over the bytes before both macs and compares it with the mac1 field in
// constant time.
bool CookieGuard::mac1_valid(std::span<const std::uint8_t> msg) const {
  std::array<std::uint8_t, kMacSize> expected{};
  mac(mac1_key_, before_macs(msg), expected);
  return equal(expected, mac1_of(msg));
}

// Counts every admit call in fixed one-second windows, reset by the first call after a second;
// with a threshold of 10, the 11th message of a window and all after it report load.
bool CookieGuard::under_load(Nanos t) {
  if (load_window_start_ == kNever || t - load_window_start_ >= kSecond) {
    load_window_start_ = t;
    load_count_ = 0;
  }
  return ++load_count_ > load_threshold_;
}

void CookieGuard::cookie_for(const WgSource& source, Nanos t, MutBytes out16) {
  // The secret is replaced every kCookieRefreshTime, so cookies handed out before that stop
  // matching.
  if (secret_made_ == kNever || t - secret_made_ >= kCookieRefreshTime) {
    random_bytes(secret_);
    secret_made_ = t;
  }
  // The sender's address and port.
  std::array<std::uint8_t, 18> who{};
  std::copy_n(source.address.begin(), source.address_length, who.begin());
  who[source.address_length] = static_cast<std::uint8_t>(source.port >> 8);
  who[source.address_length + 1] = static_cast<std::uint8_t>(source.port);
  mac(secret_, Bytes(who.data(), source.address_length + 2u), out16);
}

CookieGuard::Verdict CookieGuard::admit(std::span<const std::uint8_t> msg, const WgSource& source, Nanos t,
                                        std::span<std::uint8_t> out) {
  // Below the threshold, mac2 is not checked and the limiter is not consulted.
  if (!under_load(t)) return Verdict::Accept;
  Secret<kMacSize> cookie;
  cookie_for(source, t, cookie);
  Secret<kMacSize> mac2;
  // The expected mac2 is this source's current cookie over everything before mac2, as
  // CookieJar::add_macs computes it.
  mac(cookie, msg.first(msg.size() - kMacSize), mac2);
  if (equal(mac2, mac2_of(msg))) return limiter_.allow(source, t) ? Verdict::Accept : Verdict::RateLimited;
  // The cookie, sealed to the message's mac1.
  if (out.size() < kCookieReplySize) return Verdict::Failed;
  std::uint8_t* reply = out.data();
  // Bytes 1..3 stay zero.
  std::memset(reply, 0, kCookieReplySize);
  reply[0] = kCookieReply;
  // Echoes the message's sender index, which CookieJar::consume_reply checks against its own.
  std::memcpy(reply + 4, msg.data() + 4, 4);
  random_bytes(MutBytes(reply + 8, kXNonceSize));
  // Sealed with the message's mac1 as associated data, so only a sender holding that mac1 can open
  // it; the 16-byte cookie and its tag fill bytes 32..63.
  if (!xaead_seal(cookie_key_, Bytes(reply + 8, kXNonceSize), mac1_of(msg), cookie, reply + 32)) {
    return Verdict::Failed;
  }
  return Verdict::Reply;
}

}  // namespace pelko::vpn::wg
