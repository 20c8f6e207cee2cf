#pragma once
// The mac fields of handshake messages, cookie replies, and the limits on
// handshake work. Every handshake message carries mac1, keyed by its
// receiver's public key, so that strangers cannot make a receiver work. A
// receiver under load (more handshake messages per second than its
// threshold) asks each sender to prove its address: a message without a
// valid mac2 gets a cookie reply instead of an answer, and the cookie, keyed
// by the sender's address, makes the mac2 of its next message. Under load,
// each sender address may also start only a few handshakes per second.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "vpn/wg_crypto.hpp"
#include "vpn/wg_types.hpp"
#include "vpn/wg_session.hpp"

namespace pelko::vpn::wg {

inline constexpr Nanos kCookieRefreshTime = 120'000'000'000;

// The macs of the handshake messages we send, and the cookie the peer gave us.
class CookieJar {
 public:
  explicit CookieJar(std::span<const std::uint8_t, crypto::kKeySize> peer_public);

  // Writes mac1 (and mac2 while the peer's cookie is fresh) at the end of
  // `msg`, a whole handshake message whose sender index is `sender`.
  void add_macs(std::span<std::uint8_t> msg, std::uint32_t sender, Nanos t);
  // A cookie reply to our last handshake message: the cookie is kept.
  std::optional<WgError> consume_reply(std::span<const std::uint8_t> msg, Nanos t);

 private:
  std::array<std::uint8_t, crypto::kHashSize> mac1_key_{};
  crypto::Key cookie_key_;
  crypto::Secret<crypto::kMacSize> cookie_;
  Nanos cookie_received_ = kNever;
  std::array<std::uint8_t, crypto::kMacSize> last_mac1_{};
  std::uint32_t last_mac1_sender_ = 0;
  bool last_mac1_valid_ = false;
};

// Handshake work per sender address once under load: a token bucket per
// address (per /64 for IPv6), 20 handshakes a second with bursts of 5.
class RateLimiter {
 public:
  static constexpr Nanos kPacketCost = 1'000'000'000 / 20;
  static constexpr Nanos kBurst = 5 * kPacketCost;
  // Addresses tracked at once; beyond them new addresses are refused until
  // idle ones are swept out (after a second without a handshake).
  static constexpr std::size_t kMaxEntries = 4096;

  RateLimiter();
  bool allow(const WgSource& source, Nanos t);
  std::size_t entries() const noexcept { return table_.size(); }

 private:
  struct Key {
    std::uint64_t high = 0, low = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Bucket {
    Nanos tokens = 0;
    Nanos last = 0;
  };
  void sweep(Nanos t);

  std::unordered_map<Key, Bucket, KeyHash> table_;
  Nanos last_sweep_ = kNever;
};

// Checks the macs of the handshake messages we receive.
class CookieGuard {
 public:
  enum class Verdict : std::uint8_t {
    Accept,       // do the handshake work
    Reply,        // a cookie reply is in `out`
    RateLimited,  // the sender used up its handshakes for now
    Failed,       // the cookie reply could not be sealed
  };

  CookieGuard(std::span<const std::uint8_t, crypto::kKeySize> own_public, std::uint32_t load_threshold);

  bool mac1_valid(std::span<const std::uint8_t> msg) const;
  // A handshake message with a valid mac1 from `source` at `t`. `out` must
  // hold a cookie reply.
  Verdict admit(std::span<const std::uint8_t> msg, const WgSource& source, Nanos t, std::span<std::uint8_t> out);

 private:
  bool under_load(Nanos t);
  void cookie_for(const WgSource& source, Nanos t, crypto::MutBytes out16);

  std::array<std::uint8_t, crypto::kHashSize> mac1_key_{};
  crypto::Key cookie_key_;
  crypto::Key secret_;
  Nanos secret_made_ = kNever;
  std::uint32_t load_threshold_;
  Nanos load_window_start_ = kNever;
  std::uint32_t load_count_ = 0;
  RateLimiter limiter_;
};

}  // namespace pelko::vpn::wg
