// The configuration reader: every message, the text rules, the key decoder's
// texts, and that no key text ever shows up in a message.

#include <gtest/gtest.h>

#include <string>

#include "vpn/wg_tunnel.hpp"
#include "vpn/wireguard_config.hpp"

namespace pelko::vpn {
namespace {

// Raw key texts for the tests. The parser accepts kPriv, kPub and kPsk as 32-byte keys, while
// k31Bytes decodes to 31 bytes and so gets the length message. The first six characters of each
// are searched for in every error message.
const std::string kPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kPub = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=";
const std::string kPsk = "MjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJSktMTU5PUFE=";
const std::string k31Bytes = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgg==";

// Builds the smallest config that passes. interface_extra goes after Address inside [Interface]
// and peer_extra goes after Endpoint inside [Peer], so a test can add lines to either section
// without repeating the required keys.
std::string config_text(const std::string& interface_extra = "", const std::string& peer_extra = "") {
  return "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.8.0.2/24\n" + interface_extra +
         "\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = 127.0.0.1:51820\n" + peer_extra;
}

// The message for a key that is not strict Base64, with the decoder's text.
std::string base64_message(const std::string& name, const std::string& why) {
  // Matches the parser's text for a key that fails strict Base64. The key itself appears only as
  // "<redacted>", followed by the decoder's reason, so no expected message holds key text.
  return name + " is not valid base64 (starts with <redacted>): " + why +
         ". Expected a 32-byte base64-encoded key (44 chars ending with '=').";
}

TEST(WireGuardConfig, ReadsAllFields) {
  // MTU and AllowedIPs are given but not checked below; the test only needs them not to break
  // parsing.
  auto r = parse_wireguard_config(config_text("DNS = 10.8.0.1, 10.8.0.9\nMTU = 1280\n",
                                              "PresharedKey = " + kPsk + "\nPersistentKeepalive = 25\nAllowedIPs = 0.0.0.0/0\n"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->private_key, kPriv);
  EXPECT_EQ(r->address, "10.8.0.2/24");
  EXPECT_EQ(r->public_key, kPub);
  EXPECT_EQ(r->endpoint, "127.0.0.1:51820");
  EXPECT_EQ(r->dns, "10.8.0.1, 10.8.0.9");  // stored whole
  EXPECT_EQ(r->preshared_key, kPsk);
  EXPECT_EQ(r->persistent_keepalive, 25);
}

TEST(WireGuardConfig, TextRules) {
  const std::string plain = config_text("DNS = 10.8.0.53\n");
  // BOM and CRLF line ends, comments, blank lines, a second [Peer] that adds
  // keys, non-breaking spaces around a value, and '=' inside values.
  std::string crlf = "\xEF\xBB\xBF# comment\r\n; other comment\r\n\r\n";
  // Copies plain with each LF turned into CRLF, after the BOM and comment lines. So a and b differ
  // only in line ends and leading noise, and must give equal fields.
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = parse_wireguard_config(plain);
  auto b = parse_wireguard_config(crlf);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->private_key, b->private_key);
  EXPECT_EQ(a->endpoint, b->endpoint);
  EXPECT_EQ(a->dns, b->dns);

  // The last value of a key wins; a short invalid first PrivateKey is replaced.
  auto dup = parse_wireguard_config("[Interface]\nPrivateKey = abc\nPrivateKey = " + kPriv +
                                    "\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = " + kPub +
                                    "\n[Peer]\nEndpoint = \xC2\xA0host:1\xC2\xA0\n");
  // The first PrivateKey "abc" would fail the Base64 check, so success shows the check runs only
  // on the value that wins. Endpoint comes from the second [Peer].
  ASSERT_TRUE(dup.ok()) << dup.error().display();
  EXPECT_EQ(dup->private_key, kPriv);
  EXPECT_EQ(dup->endpoint, "host:1");

  // Unknown bracketed lines are not headers: keys after them stay in [Interface].
  auto odd = parse_wireguard_config("[Interface]\nPrivateKey = " + kPriv + "\n[Other]\nAddress = 10.0.0.2\n[Peer]\nPublicKey = " +
                                    kPub + "\nEndpoint = h:1\n");
  // Address here has no prefix length, and it is still stored as written.
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->address, "10.0.0.2");
}

TEST(WireGuardConfig, KeepaliveNumbers) {
  // Only plain decimal with at most one leading '+' in 0..65535 gives a value. Anything else
  // becomes nullopt without failing the parse, as the ok() check below requires. For example,
  // "65536" is one past the uint16_t range, "2 5" has an inner space, and "++1" has two signs.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"25", 25}, {"+25", 25}, {"0", 0},          {"65535", 65535}, {"65536", std::nullopt},
      {"-1", std::nullopt},  {"word", std::nullopt}, {"+", std::nullopt}, {"2 5", std::nullopt},
      {"", std::nullopt},    {"++1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse_wireguard_config(config_text("", std::string("PersistentKeepalive = ") + text + "\n"));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r->persistent_keepalive, expected) << text;
  }
  // No text at all gives no value, as when the key is absent.
  EXPECT_EQ(parse_optional_u16(std::nullopt), std::nullopt);
}

TEST(WireGuardConfig, EveryMessage) {
  const std::string iface = "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2/32\n";
  const std::string peer = "[Peer]\nPublicKey = " + kPub + "\nEndpoint = 127.0.0.1:1\n";
  // Each input fails one check, and together they show the order the parser checks in: PrivateKey,
  // Address, the peer's PublicKey, Endpoint, then the optional PresharedKey. Section names and key
  // names match case-sensitively. A present but empty PresharedKey gets the 0-byte length message,
  // not a missing-key one. In "SECRETK!" the '!' (byte 33) sits at offset 7, and substr(8) keeps
  // the key 44 characters long. '-' (byte 45) at offset 40 shows the URL-safe alphabet is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Missing PrivateKey in [Interface]"},
      {peer, "Missing PrivateKey in [Interface]"},
      {"PrivateKey = " + kPriv + "\n" + peer, "Missing PrivateKey in [Interface]"},  // before any header
      {"[interface]\nPrivateKey = " + kPriv + "\nAddress = a\n" + peer, "Missing PrivateKey in [Interface]"},
      {"[Interface]\nprivatekey = " + kPriv + "\n", "Missing PrivateKey in [Interface]"},
      {"[Interface]\nPrivateKey = " + kPriv.substr(0, 43) + "\n", base64_message("PrivateKey", "Invalid padding")},
      {"[Interface]\nPrivateKey = SECRETK!" + kPriv.substr(8) + "\n",
       base64_message("PrivateKey", "Invalid symbol 33, offset 7.")},
      {"[Interface]\nPrivateKey = " + kPriv + "\n" + peer, "Missing Address in [Interface]"},
      {"[Interface]\nPrivateKey = " + kPriv + "\n", "Missing Address in [Interface]"},
      {iface, "Missing PublicKey in [Peer]"},
      {iface + "[Peer]\nPublicKey = " + k31Bytes + "\n",
       "PublicKey decoded to 31 bytes (expected 32). The config may be truncated or malformed."},
      {iface + "[Peer]\nPublicKey = " + kPub + "\n", "Missing Endpoint in [Peer]"},
      {iface + peer + "PresharedKey =\n",
       "PresharedKey decoded to 0 bytes (expected 32). The config may be truncated or malformed."},
      {iface + peer + "PresharedKey = " + kPsk.substr(0, 40) + "-AA=\n",
       base64_message("PresharedKey", "Invalid symbol 45, offset 40.")},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_wireguard_config(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().kind(), VpnError::Kind::InvalidConfig);
    // text() is the bare message; display() adds the kind's prefix.
    EXPECT_EQ(r.error().text(), message) << text;
    EXPECT_EQ(r.error().display(), "Invalid WireGuard config: " + message);
    // No part of any key text appears in a message.
    for (const std::string& key : {kPriv, kPub, kPsk, k31Bytes, std::string("SECRETK!")}) {
      EXPECT_EQ(r.error().display().find(key.substr(0, 6)), std::string::npos) << r.error().display();
    }
  }
}

// The key check reports the decoder's text for a key that is not strict
// Base64, and the length for one that decodes to anything but 32 bytes.
TEST(WireGuardConfig, KeyDecoderTexts) {
  // Input, then the decoder's text (empty: decodes) and the decoded length.
  const std::tuple<std::string, std::string, std::size_t> cases[] = {
      {"", "", 0},
      {kPriv, "", 32},
      {"AAAA", "", 3},
      {"AA==", "", 1},
      {"AAA=", "", 2},
      {std::string(48, 'A'), "", 36},
      {kPriv.substr(0, 43), "Invalid padding", 0},
      {"AAA", "Invalid padding", 0},
      {"AA=", "Invalid padding", 0},
      {"AAAA!AAA", "Invalid symbol 33, offset 4.", 0},
      {"!AAAAAAA", "Invalid symbol 33, offset 0.", 0},
      {"AAAAA", "Invalid input length: 5", 0},
      {kPriv + "A", "Invalid symbol 61, offset 43.", 0},
      {"AAAA!", "Invalid symbol 33, offset 4.", 0},
      {"AB==", "Invalid last symbol 66, offset 1.", 0},
      {"AAB=", "Invalid last symbol 66, offset 2.", 0},
      {"A===", "Invalid symbol 61, offset 1.", 0},
      {"AA=A", "Invalid symbol 61, offset 2.", 0},
      {"AA==AAAA", "Invalid symbol 61, offset 2.", 0},
      {"AA-_", "Invalid symbol 45, offset 2.", 0},
      {"AAAA\n", "Invalid symbol 10, offset 4.", 0},
  };
  // There are three outcomes. A length of 32 gives no message. Valid Base64 of another length
  // gives the length message with its byte count; for example, 48 'A's decode to 48/4*3 = 36
  // bytes. A decoder failure gives the redacted Base64 message. "AB==" fails because 'B' sets low
  // bits that the padding drops.
  for (const auto& [text, error, length] : cases) {
    auto message = validate_wireguard_key(text, "PublicKey");
    if (length == 32) {
      EXPECT_FALSE(message.has_value()) << text;
    } else if (error.empty()) {
      EXPECT_EQ(message, "PublicKey decoded to " + std::to_string(length) +
                             " bytes (expected 32). The config may be truncated or malformed.")
          << text;
    } else {
      EXPECT_EQ(message, base64_message("PublicKey", error)) << text;
    }
  }
}

TEST(WireGuardConfig, DecodeKeyForTunnel) {
  // This decoder's texts differ from validate_wireguard_key: "Invalid key encoding: <reason>" and
  // "Invalid key length: N (expected 32)", with no redacted prefix.
  auto ok = decode_wireguard_key(kPriv);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().bytes[31], 31);
  auto bad = decode_wireguard_key("AAA");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Invalid WireGuard config: Invalid key encoding: Invalid padding");
  auto short_key = decode_wireguard_key(k31Bytes);
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().display(), "Invalid WireGuard config: Invalid key length: 31 (expected 32)");

  // The tunnel decodes private, public, then preshared key, and stops at the first failure.
  WireGuardConfig config;
  config.private_key = kPriv;
  config.public_key = k31Bytes;
  // "x" would also fail to decode. The reported text is the public key's, so the preshared key was
  // never reached.
  config.preshared_key = "x";
  auto tunnel = create_wireguard_tunnel(config);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().text(), "Invalid key length: 31 (expected 32)");
}

TEST(VpnError, DisplayTexts) {
  // Each kind has its own prefix, and what() returns the same prefixed text as display().
  EXPECT_EQ(VpnError::invalid_config("x").display(), "Invalid WireGuard config: x");
  EXPECT_EQ(VpnError::connection("y").display(), "Connection error: y");
  EXPECT_STREQ(VpnError::tunnel("z").what(), "Tunnel error: z");
}

}  // namespace
}  // namespace pelko::vpn
