#include "vpn/wireguard_config.hpp"

#include <array>
#include <map>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace pelko::vpn {
namespace {

using Section = std::map<std::string, std::string, std::less<>>;

const std::string* find(const Section& section, std::string_view key) {
  auto it = section.find(key);
  return it == section.end() ? nullptr : &it->second;
}

void wipe_string(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

void wipe_section(Section& section) {
  for (auto& [key, value] : section) wipe_string(value);
}

}  // namespace

WireGuardConfig::~WireGuardConfig() {
  wipe_string(private_key);
  if (preshared_key) wipe_string(*preshared_key);
}

std::optional<std::string> validate_wireguard_key(std::string_view value, std::string_view name) {
  std::array<std::uint8_t, 32> scratch{};
  const base64::SecretDecode decoded = base64::decode_secret(value, scratch);
  OPENSSL_cleanse(scratch.data(), scratch.size());
  if (!decoded.ok()) {
    // The key's first characters stay out of the message: they are part of a secret.
    return fmt::format(
        "{} is not valid base64 (starts with <redacted>): {}. Expected a 32-byte base64-encoded key (44 chars "
        "ending with '=').",
        name, decoded.error);
  }
  if (decoded.length != 32) {
    return fmt::format("{} decoded to {} bytes (expected 32). The config may be truncated or malformed.", name,
                       decoded.length);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> parse_optional_u16(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return text::parse_u16(*value);
}

VpnResult<WireGuardConfig> parse_wireguard_config(std::string_view file_text) {
  if (file_text.starts_with("\xEF\xBB\xBF")) file_text.remove_prefix(3);

  Section interface_keys;
  Section peer_keys;
  Section* current = nullptr;
  while (!file_text.empty()) {
    std::size_t eol = file_text.find('\n');
    std::string_view line = text::trim_unicode(file_text.substr(0, eol));
    file_text = eol == std::string_view::npos ? std::string_view{} : file_text.substr(eol + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line == "[Interface]") {
      current = &interface_keys;
      continue;
    }
    if (line == "[Peer]") {
      current = &peer_keys;
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || current == nullptr) continue;
    std::string_view key = text::trim_unicode(line.substr(0, eq));
    std::string_view value = text::trim_unicode(line.substr(eq + 1));
    auto [it, inserted] = current->try_emplace(std::string(key));
    wipe_string(it->second);
    it->second.assign(value);
  }

  // Key texts are wiped however the parse ends.
  struct Wiper {
    Section& a;
    Section& b;
    ~Wiper() {
      wipe_section(a);
      wipe_section(b);
    }
  } wiper{interface_keys, peer_keys};

  WireGuardConfig config;
  const std::string* private_key = find(interface_keys, "PrivateKey");
  if (!private_key) return VpnError::invalid_config("Missing PrivateKey in [Interface]");
  if (auto error = validate_wireguard_key(*private_key, "PrivateKey")) return VpnError::invalid_config(*error);
  const std::string* address = find(interface_keys, "Address");
  if (!address) return VpnError::invalid_config("Missing Address in [Interface]");
  const std::string* public_key = find(peer_keys, "PublicKey");
  if (!public_key) return VpnError::invalid_config("Missing PublicKey in [Peer]");
  if (auto error = validate_wireguard_key(*public_key, "PublicKey")) return VpnError::invalid_config(*error);
  const std::string* endpoint = find(peer_keys, "Endpoint");
  if (!endpoint) return VpnError::invalid_config("Missing Endpoint in [Peer]");
  const std::string* keepalive = find(peer_keys, "PersistentKeepalive");
  config.persistent_keepalive =
      parse_optional_u16(keepalive ? std::optional<std::string_view>(*keepalive) : std::nullopt);
  if (const std::string* dns = find(interface_keys, "DNS")) config.dns = *dns;
  if (const std::string* psk = find(peer_keys, "PresharedKey")) {
    if (auto error = validate_wireguard_key(*psk, "PresharedKey")) return VpnError::invalid_config(*error);
    config.preshared_key = *psk;
  }
  config.private_key = *private_key;
  config.address = *address;
  config.public_key = *public_key;
  config.endpoint = *endpoint;
  return config;
}

}  // namespace pelko::vpn
