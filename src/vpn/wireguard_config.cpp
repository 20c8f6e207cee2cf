#include "vpn/wireguard_config.hpp"

#include <array>
#include <map>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/text.hpp"

namespace pelko::vpn {
namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(std::size_t offset, unsigned char c) {
  return fmt::format("Invalid symbol {}, offset {}.", c, offset);
}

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

KeyTextDecode decode_key_text(std::string_view text, std::span<std::uint8_t> out) {
  KeyTextDecode result;
  auto emit = [&](std::uint8_t byte) {
    if (result.length < out.size()) out[result.length] = byte;
    ++result.length;
  };
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };

  // A single stray symbol after the last quad is reported as such first.
  if (rem == 1 && at(n - 1) != '=' && base64_value(at(n - 1)) < 0) {
    result.error = invalid_symbol(n - 1, at(n - 1));
    return result;
  }
  // Every quad before the last (possibly partial, possibly padded) one.
  std::size_t body = n - rem;
  body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = base64_value(at(i + k));
      if (v < 0) {
        result.error = invalid_symbol(i + k, at(i + k));
        result.length = 0;
        return result;
      }
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    emit(static_cast<std::uint8_t>(acc >> 16));
    emit(static_cast<std::uint8_t>(acc >> 8));
    emit(static_cast<std::uint8_t>(acc));
  }

  // The last quad.
  std::array<std::uint32_t, 4> morsels{};
  std::size_t count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < n; ++k) {
    unsigned char c = at(body + k);
    if (c == '=') {
      if (k < 2) {
        result.error = invalid_symbol(body + k, c);
        result.length = 0;
        return result;
      }
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) {
      result.error = invalid_symbol(body + first_padding, '=');
      result.length = 0;
      return result;
    }
    last_symbol = c;
    int v = base64_value(c);
    if (v < 0) {
      result.error = invalid_symbol(body + k, c);
      result.length = 0;
      return result;
    }
    morsels[count++] = static_cast<std::uint32_t>(v);
  }
  auto fail = [&](std::string text_) {
    result.error = std::move(text_);
    result.length = 0;
    return result;
  };
  if (n != 0 && count < 2) return fail(fmt::format("Invalid input length: {}", body + count));
  if ((padding + count) % 4 != 0) return fail("Invalid padding");
  const std::size_t bytes = count * 6 / 8;
  const std::uint32_t leftover = (morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) | (morsels[3] << 8);
  const std::uint32_t mask = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
  if ((leftover & mask) != 0) return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1));
  for (std::size_t i = 0; i < bytes; ++i) emit(static_cast<std::uint8_t>(leftover >> (24 - 8 * i)));
  return result;
}

std::optional<std::string> validate_wireguard_key(std::string_view value, std::string_view name) {
  std::array<std::uint8_t, 32> scratch{};
  KeyTextDecode decoded = decode_key_text(value, scratch);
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
