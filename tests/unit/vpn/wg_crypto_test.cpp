// Known answers for every primitive, from the published test vectors (the
// keyed and HMAC forms of BLAKE2s, which have none, against an independent
// implementation).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpn/wg_crypto.hpp"

namespace pelko::vpn::crypto {
namespace {

// Reads two hex digits per byte; an odd last digit is dropped, because the loop needs a full pair.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Writes lowercase hex, high nibble first, in the same form as the published vectors.
std::string to_hex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// Each hex string given here has 64 digits and so fills all 32 bytes of the key.
Key key_of(std::string_view h) {
  Key k;
  auto v = hex(h);
  std::copy(v.begin(), v.end(), k.bytes.begin());
  return k;
}

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";
// Presents the string's characters as unsigned bytes for the crypto calls.
Bytes text_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(WgCrypto, X25519Rfc7748) {
  // RFC 7748, section 6.1.
  Key alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = key_of("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::array<std::uint8_t, 32> alice_pub{}, bob_pub{};
  // Derives each public key from its private scalar; true means it succeeded.
  ASSERT_TRUE(x25519_public(alice, alice_pub));
  ASSERT_TRUE(x25519_public(bob, bob_pub));
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key s1, s2;
  ASSERT_TRUE(x25519(alice, bob_pub, s1));
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  ASSERT_TRUE(x25519(bob, alice_pub, s2));
  EXPECT_EQ(to_hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(s2), to_hex(s1));
  // A low-order point gives an all-zero secret, which is refused.
  std::array<std::uint8_t, 32> zero_point{};
  EXPECT_FALSE(x25519(alice, zero_point, s1));
}

TEST(WgCrypto, ChaCha20Poly1305Rfc8439) {
  // RFC 8439, section 2.8.2.
  auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = hex("070000004041424344454647");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  ChaChaPoly c;
  ASSERT_TRUE(c.set_key(key));
  // Room for the ciphertext followed by the tag; the last 32 hex digits of expected are that tag.
  std::vector<std::uint8_t> sealed(kSunscreen.size() + kTagSize);
  ASSERT_TRUE(c.seal_with_nonce(nonce.data(), aad, text_bytes(kSunscreen), sealed.data()));
  EXPECT_EQ(to_hex(sealed), expected);
  std::vector<std::uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(c.open_with_nonce(nonce.data(), aad, sealed, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
  // Flipping one ciphertext bit must make open fail.
  sealed[5] ^= 1;
  EXPECT_FALSE(c.open_with_nonce(nonce.data(), aad, sealed, opened.data()));
  // The counter form puts four zero bytes before the little-endian counter.
  std::vector<std::uint8_t> by_counter(kSunscreen.size() + kTagSize), by_nonce(by_counter.size());
  auto counter_nonce = hex("000000000807060504030201");
  // The counter 0x0102030405060708 in little-endian is 08 07 06 05 04 03 02 01. After four zero
  // bytes that gives counter_nonce, so both calls must produce equal output. The empty {} is the
  // AAD.
  ASSERT_TRUE(c.seal(0x0102030405060708ULL, {}, text_bytes(kSunscreen), by_counter.data()));
  ASSERT_TRUE(c.seal_with_nonce(counter_nonce.data(), {}, text_bytes(kSunscreen), by_nonce.data()));
  EXPECT_EQ(by_counter, by_nonce);
}

TEST(WgCrypto, XChaCha20Poly1305Draft) {
  // draft-irtf-cfrg-xchacha, appendix A.3.1.
  auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  std::vector<std::uint8_t> sealed(kSunscreen.size() + kTagSize);
  // XChaCha takes a 24-byte nonce and the key directly, with no ChaChaPoly object.
  ASSERT_TRUE(xaead_seal(key, nonce, aad, text_bytes(kSunscreen), sealed.data()));
  EXPECT_EQ(to_hex(sealed), expected);
  std::vector<std::uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(xaead_open(key, nonce, aad, sealed, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);
  // The AAD is authenticated but not encrypted, so changing only it must make open fail.
  aad[0] ^= 1;
  EXPECT_FALSE(xaead_open(key, nonce, aad, sealed, opened.data()));
}

TEST(WgCrypto, Blake2sForms) {
  std::array<std::uint8_t, 32> out{};
  const std::string abc = "abc";
  // RFC 7693, appendix B (BLAKE2s-256 of "abc"), also fed in two parts.
  hash({text_bytes(abc)}, out);
  EXPECT_EQ(to_hex(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Hashing a list of pieces equals hashing their concatenation; the empty middle piece adds
  // nothing.
  hash({text_bytes("a"), {}, text_bytes("bc")}, out);
  EXPECT_EQ(to_hex(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  std::vector<std::uint8_t> key(32);
  // The key is the bytes 0, 1, …, 31.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Keyed BLAKE2s with a 16-byte output and HMAC-BLAKE2s.
  std::array<std::uint8_t, 16> m{};
  // Keyed BLAKE2s fills the 16-byte m.
  mac(key, text_bytes(abc), m);
  EXPECT_EQ(to_hex(m), "61ba5f165c194692e09d12520cc4c74a");
  hmac(key, {text_bytes(abc)}, out);
  EXPECT_EQ(to_hex(out), "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f");
  // The key derivation's first output is HMAC(HMAC(key, input), 0x01).
  std::array<std::uint8_t, 32> t0{}, t1{}, k1{}, k2{};
  hmac(key, {text_bytes(abc)}, t0);
  const std::uint8_t one = 1;
  hmac(t0, {Bytes(&one, 1)}, t1);
  // The null third pointer leaves only two outputs to fill, and the second must differ from the
  // first.
  kdf(key, text_bytes(abc), k1.data(), k2.data(), nullptr);
  EXPECT_EQ(k1, t1);
  EXPECT_NE(k1, k2);
}

TEST(WgCrypto, Tai64n) {
  using namespace std::chrono;
  auto ts = tai64n(system_clock::time_point(seconds(0)));
  // The first 8 bytes, in big-endian, are 0x4000000000000000 plus the Unix seconds plus 10; the
  // last 4 are the nanoseconds in big-endian. At Unix time 0 that gives ...0a and zero
  // nanoseconds.
  EXPECT_EQ(to_hex(ts), "400000000000000a00000000");
  ts = tai64n(system_clock::time_point(seconds(1'700'000'000) + nanoseconds(123'456'789)));
  // 1,700,000,000 is 0x6553f100, plus 10 gives 0x6553f10a, and 123,456,789 is 0x075bcd15.
  EXPECT_EQ(to_hex(ts), "400000006553f10a075bcd15");
  // Later times compare greater byte by byte.
  auto a = tai64n(system_clock::time_point(seconds(100) + nanoseconds(999'999'999)));
  auto b = tai64n(system_clock::time_point(seconds(101)));
  // std::array compares byte by byte from the front, which orders times correctly because both
  // fields are big-endian: 100 + 10 = 0x6e is less than 101 + 10 = 0x6f.
  EXPECT_LT(a, b);
  EXPECT_EQ(to_hex(b), "400000000000006f00000000");
}

}  // namespace
}  // namespace pelko::vpn::crypto
