#pragma once
// A WireGuard protocol engine for one peer, in user space: the Noise IKpsk2
// handshake as initiator and responder, mac1/mac2 with cookie replies,
// transport data with a replay window, key rotation and the protocol's
// timers. It does no I/O: the caller hands it datagrams and IP packets with
// an output buffer and sends or delivers what comes back. Transport packets
// are sealed and opened in the caller's buffers without allocating.
//
// Not thread-safe: one caller at a time (the tunnel device holds a lock).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vpn/wg_crypto.hpp"

namespace pelko::vpn {

// Why the engine rejected its input.
enum class WgError : std::uint8_t {
  InvalidPacket,              // wrong size or layout, or not an IP packet inside
  WrongPacketType,            // unknown message type
  WrongIndex,                 // no session or handshake under that receiver index
  WrongKey,                   // the peer's static key is not the configured one, or unusable
  InvalidMac,                 // mac1 does not match
  InvalidAeadTag,             // decryption failed
  InvalidTimestamp,           // replayed or old handshake initiation
  HandshakeFlood,             // initiations arrive faster than allowed
  DuplicateCounter,           // replayed or out-of-window transport counter
  ConnectionExpired,          // the session is older than the reject time
  DestinationBufferTooSmall,  // the output buffer cannot hold the result
};
std::string_view wg_error_name(WgError error) noexcept;

enum class WgOutcome : std::uint8_t {
  Done,             // nothing to send or deliver
  Error,            // input rejected (see error)
  WriteToNetwork,   // data: a datagram for the peer
  WriteToTunnelV4,  // data: a decrypted IPv4 packet
  WriteToTunnelV6,  // data: a decrypted IPv6 packet
};

struct WgResult {
  WgOutcome outcome = WgOutcome::Done;
  WgError error = WgError::InvalidPacket;
  std::span<std::uint8_t> data;  // a prefix of the caller's output buffer
};

struct WgPeerKeys {
  crypto::Key private_key;
  std::array<std::uint8_t, crypto::kKeySize> peer_public{};
  std::optional<crypto::Key> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds; none or 0: off
};

struct WgEngineOptions {
  // Monotonic time for every timer; steady_clock when empty.
  std::function<std::chrono::nanoseconds()> clock;
  // Wall-clock time for handshake timestamps; system_clock when empty.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // Handshake messages per second above which the engine answers with cookie
  // replies instead of doing the handshake work.
  std::uint32_t handshakes_per_second_before_load = 64;
};

// Protocol constants (seconds unless named otherwise).
struct WgTiming {
  static constexpr std::chrono::seconds rekey_after_time{120};
  static constexpr std::chrono::seconds reject_after_time{180};
  static constexpr std::chrono::seconds rekey_attempt_time{90};
  static constexpr std::chrono::seconds rekey_timeout{5};
  static constexpr std::chrono::seconds keepalive_timeout{10};
  static constexpr std::chrono::seconds cookie_refresh_time{120};
  static constexpr std::uint64_t rekey_after_messages = 1ULL << 60;
  static constexpr std::uint64_t reject_after_messages = ~0ULL - (1ULL << 13);  // 2^64 - 2^13 - 1
};

class WgEngine {
 public:
  static constexpr std::size_t kInitiationSize = 148;
  static constexpr std::size_t kResponseSize = 92;
  static constexpr std::size_t kCookieReplySize = 64;
  static constexpr std::size_t kKeepaliveSize = 32;
  // Largest datagram any handshake message needs.
  static constexpr std::size_t kMinOutput = kInitiationSize;
  // The datagram size for an IP packet of n bytes (header, padding to 16, tag).
  static constexpr std::size_t encapsulated_size(std::size_t n) noexcept { return 16 + ((n + 15) & ~std::size_t{15}) + 16; }

  explicit WgEngine(const WgPeerKeys& keys, WgEngineOptions options = {});
  ~WgEngine();
  WgEngine(const WgEngine&) = delete;
  WgEngine& operator=(const WgEngine&) = delete;

  // A handshake initiation for the peer. Without `force`, Done while the
  // last initiation is younger than the rekey timeout.
  WgResult format_handshake_initiation(std::span<std::uint8_t> out, bool force);
  // One datagram from the network. `source` (address bytes of the sender, or
  // empty) only binds cookies to a sender when under load.
  WgResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                       std::span<const std::uint8_t> source = {});
  // One IP packet for the peer. Without a usable session the packet is
  // dropped and a handshake initiation comes back instead (or Done when one
  // is already under way).
  WgResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // Runs the timers: a handshake retry or renewal, a keepalive, or Done.
  // Call it regularly (every few hundred milliseconds).
  WgResult update_timers(std::span<std::uint8_t> out);

  // Diagnostics.
  bool has_session() const noexcept;
  std::uint64_t handshakes_completed() const noexcept;
  std::optional<std::uint32_t> session_index() const noexcept;  // local index of the current session

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace pelko::vpn
