#pragma once
// The WireGuard configuration file: [Interface] and [Peer] sections of
// "Key = Value" lines. Only what the worker uses is checked: the required
// keys are present and every key is Base64 text of exactly 32 bytes.
//
// Key texts are secrets: no message of this reader shows any part of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vpn/vpn_error.hpp"

namespace pelko::vpn {

struct WireGuardConfig {
  std::string private_key;  // Base64 text, validated as a 32-byte key
  std::string address;      // as written: comma list of addresses with optional prefix lengths
  std::string public_key;   // Base64 text, validated as a 32-byte key
  std::string endpoint;     // "host:port" as written
  std::optional<std::string> dns;
  std::optional<std::string> preshared_key;  // Base64 text, validated when present
  std::optional<std::uint16_t> persistent_keepalive;  // seconds

  WireGuardConfig() = default;
  WireGuardConfig(const WireGuardConfig&) = default;
  WireGuardConfig(WireGuardConfig&&) noexcept = default;
  WireGuardConfig& operator=(const WireGuardConfig&) = default;
  WireGuardConfig& operator=(WireGuardConfig&&) noexcept = default;
  // The secret key texts are wiped from memory.
  ~WireGuardConfig();
};

// Parses the whole file text. Failures are VpnError::InvalidConfig with one
// of the reader's messages ("Missing Endpoint in [Peer]", ...).
VpnResult<WireGuardConfig> parse_wireguard_config(std::string_view text);

// Checks one key text; the message when it is not Base64 of 32 bytes.
std::optional<std::string> validate_wireguard_key(std::string_view value, std::string_view name);

// Decimal digits with an optional leading '+', at most 65535; anything else
// (and an absent value) gives none.
std::optional<std::uint16_t> parse_optional_u16(std::optional<std::string_view> value);

}  // namespace pelko::vpn
