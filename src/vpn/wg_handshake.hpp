#pragma once
// The Noise IKpsk2 handshake of WireGuard with one peer: our initiation and
// the peer's response to it, the peer's initiation and our response. The
// messages' mac fields are the cookie side's business (wg_cookie.hpp); this
// side fills and checks everything before them and derives the session keys.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "vpn/wg_crypto.hpp"
#include "vpn/wg_types.hpp"
#include "vpn/wg_session.hpp"

namespace pelko::vpn::wg {

using PublicKey = std::array<std::uint8_t, crypto::kKeySize>;

// Message types and sizes on the wire.
enum MessageType : std::uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kData = 4 };
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;

class Handshake {
 public:
  // Initiations from the peer closer together than this are refused.
  static constexpr Nanos kInitiationRate = 20'000'000;

  explicit Handshake(const WgPeerKeys& keys);
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // False when the keys cannot make a handshake (the peer's key is unusable).
  bool usable() const noexcept { return static_ok_; }
  const PublicKey& own_public() const noexcept { return static_public_; }
  const PublicKey& peer_public() const noexcept { return peer_public_; }

  // Fills an initiation under local index `index`, all but its two macs, and
  // keeps its state as the pending one. False when the keys refuse.
  bool write_initiation(std::uint32_t index, std::chrono::system_clock::time_point wall,
                        std::span<std::uint8_t, kInitiationSize> msg);
  bool pending() const noexcept { return pending_.active; }
  std::uint32_t pending_index() const noexcept { return pending_.local_index; }
  void clear_pending() noexcept { pending_.clear(); }

  // The peer's response to our pending initiation (its macs already
  // checked). On success the pending state is gone and `keys` is filled.
  std::optional<WgError> consume_response(std::span<const std::uint8_t> msg, SessionKeys& keys);

  // The peer's initiation (its macs already checked), at time `t`. On
  // success `response` holds our answer under local index `index`, all but
  // its macs, and `keys` is filled.
  std::optional<WgError> consume_initiation(std::span<const std::uint8_t> msg, std::uint32_t index, Nanos t,
                                            std::span<std::uint8_t, kResponseSize> response, SessionKeys& keys);

 private:
  using Hash = crypto::Secret<crypto::kHashSize>;
  using Timestamp = std::array<std::uint8_t, crypto::kTimestampSize>;

  Timestamp next_timestamp(std::chrono::system_clock::time_point wall);

  crypto::Key static_private_;
  PublicKey static_public_{};
  PublicKey peer_public_{};
  crypto::Key psk_;  // all zero without a preshared key
  crypto::Key static_static_;
  bool static_ok_ = false;
  std::array<std::uint8_t, crypto::kHashSize> chaining_key0_{}, hash_peer0_{}, hash_self0_{};

  struct Pending {
    bool active = false;
    std::uint32_t local_index = 0;
    crypto::Key ephemeral;
    Hash chaining_key;
    Hash hash;
    void clear() noexcept {
      active = false;
      ephemeral.clear();
      chaining_key.clear();
      hash.clear();
    }
  } pending_;
  Timestamp last_timestamp_sent_{};
  Timestamp greatest_timestamp_{};
  Nanos last_initiation_consumed_ = kNever;
};

}  // namespace pelko::vpn::wg
