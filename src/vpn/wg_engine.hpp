#pragma once
// A WireGuard protocol engine for one peer, in user space: the Noise IKpsk2
// handshake as initiator and responder (wg_handshake), mac1/mac2 with cookie
// replies and limits on handshake work (wg_cookie), transport sessions with
// a replay window and the packets that wait for one (wg_session), and the
// protocol's timers (wg_timers). It does no I/O: the caller hands it
// datagrams and IP packets with an output buffer and sends or delivers what
// comes back. Transport packets are sealed and opened in the caller's
// buffers without allocating.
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
  RateLimited,                // under load, the sender used up its handshakes for now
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

// The kind of a datagram, by its first word.
enum class WgMessage : std::uint8_t { Initiation, Response, CookieReply, Data, Unknown };

// Where a datagram came from, as cookies and the rate limits see it.
struct WgSource {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t address_length = 0;  // 4 or 16; 0 when unknown
  std::uint16_t port = 0;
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
  // The largest IP packet a transport message of n bytes can carry.
  static constexpr std::size_t decapsulated_size(std::size_t n) noexcept { return n > 32 ? n - 32 : 0; }
  static WgMessage message_type(std::span<const std::uint8_t> datagram) noexcept;

  explicit WgEngine(const WgPeerKeys& keys, WgEngineOptions options = {});
  ~WgEngine();
  WgEngine(const WgEngine&) = delete;
  WgEngine& operator=(const WgEngine&) = delete;

  // A handshake initiation for the peer. Without `force`, Done while the
  // last initiation is younger than the rekey timeout.
  WgResult format_handshake_initiation(std::span<std::uint8_t> out, bool force);
  // One datagram from the network. The sender counts only when under load:
  // cookies are bound to it and its handshakes are rate limited. `out` must
  // hold decapsulated_size(datagram) bytes for transport data and kMinOutput
  // for handshake messages.
  WgResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
                       const WgSource& source = {});
  // One IP packet for the peer. Without a usable session the packet waits
  // (see next_staged) and a handshake initiation comes back instead (or Done
  // when one is already under way).
  WgResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // The oldest packet that waited for a session, sealed, once a session is
  // usable; Done when none waits or there is no session yet. Call it until
  // Done after every decapsulate that leaves packets waiting.
  WgResult next_staged(std::span<std::uint8_t> out);
  // Packets waiting for a session (at most kStagedLimit; the oldest goes first).
  std::size_t staged_packets() const noexcept;
  static constexpr std::size_t kStagedLimit = 256;
  // Runs the timers: a handshake retry or renewal, a keepalive, or Done.
  // Call it when next_timer says so; it may be called any time.
  WgResult update_timers(std::span<std::uint8_t> out);
  // Time until update_timers has something to do (zero: now).
  std::chrono::nanoseconds next_timer() const;

  // Diagnostics.
  bool has_session() const noexcept;
  std::uint64_t handshakes_completed() const noexcept;
  std::optional<std::uint32_t> session_index() const noexcept;  // local index of the current session

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace pelko::vpn
