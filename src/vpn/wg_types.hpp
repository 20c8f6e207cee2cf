#pragma once
// What the WireGuard engine and its parts share: the engine's verdicts and
// results, where a datagram came from, and the keys of the one peer.

#include <array>
#include <cstdint>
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

}  // namespace pelko::vpn
