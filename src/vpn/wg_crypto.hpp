#pragma once
// The primitives of the WireGuard protocol, on OpenSSL 3 (X25519,
// ChaCha20-Poly1305, BLAKE2s, keyed BLAKE2s, HMAC-BLAKE2s) and libsodium
// (XChaCha20-Poly1305, which OpenSSL lacks). Every buffer that held a secret
// is wiped before it is released.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

struct evp_cipher_ctx_st;

namespace pelko::vpn::crypto {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kTimestampSize = 12;
inline constexpr std::size_t kXNonceSize = 24;

void wipe(void* data, std::size_t size) noexcept;

// A fixed-size secret, wiped when it goes away.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  Secret(const Secret& o) : bytes(o.bytes) {}
  Secret& operator=(const Secret& o) {
    bytes = o.bytes;
    return *this;
  }
  ~Secret() { wipe(bytes.data(), N); }
  std::uint8_t* data() noexcept { return bytes.data(); }
  const std::uint8_t* data() const noexcept { return bytes.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  operator Bytes() const noexcept { return {bytes.data(), N}; }    // NOLINT
  operator MutBytes() noexcept { return {bytes.data(), N}; }       // NOLINT
  void clear() noexcept { wipe(bytes.data(), N); }
};
using Key = Secret<kKeySize>;

// Cryptographically secure random bytes (aborts only if the generator is broken).
void random_bytes(MutBytes out);
std::uint32_t random_u32();

// X25519. A new private key (random, clamped).
void x25519_generate(Key& private_key);
// The public key of a private key; false when the library refuses.
bool x25519_public(const Key& private_key, MutBytes public_key);
// The shared secret; false when it cannot be computed or is all zero.
bool x25519(const Key& private_key, Bytes public_key, Key& shared);

// BLAKE2s-256 over the concatenation of the parts.
void hash(std::initializer_list<Bytes> parts, MutBytes out32);
// Keyed BLAKE2s with a 16-byte output (the protocol's MAC).
void mac(Bytes key, Bytes data, MutBytes out16);
// HMAC over BLAKE2s-256 of the concatenation of the parts.
void hmac(Bytes key, std::initializer_list<Bytes> parts, MutBytes out32);

// The protocol's key derivation: up to three 32-byte outputs (null to skip).
void kdf(Bytes chaining_key, Bytes input, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3);

// ChaCha20-Poly1305 with a key set once and a 64-bit counter as nonce
// (4 zero bytes, then the counter little-endian). A keyed context is reused
// for every packet: sealing and opening allocate nothing.
class ChaChaPoly {
 public:
  ChaChaPoly();
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  bool set_key(Bytes key);
  // Writes plain.size() + 16 bytes to out.
  bool seal(std::uint64_t counter, Bytes aad, Bytes plain, std::uint8_t* out);
  // Writes sealed.size() - 16 bytes to out; false when the tag does not match.
  bool open(std::uint64_t counter, Bytes aad, Bytes sealed, std::uint8_t* out);
  // The same with a whole 12-byte nonce.
  bool seal_with_nonce(const std::uint8_t* nonce12, Bytes aad, Bytes plain, std::uint8_t* out);
  bool open_with_nonce(const std::uint8_t* nonce12, Bytes aad, Bytes sealed, std::uint8_t* out);

 private:
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
};

// One-shot ChaCha20-Poly1305 (handshake fields).
bool aead_seal(Bytes key, std::uint64_t counter, Bytes aad, Bytes plain, std::uint8_t* out);
bool aead_open(Bytes key, std::uint64_t counter, Bytes aad, Bytes sealed, std::uint8_t* out);

// XChaCha20-Poly1305 (cookie replies).
bool xaead_seal(Bytes key, Bytes nonce24, Bytes aad, Bytes plain, std::uint8_t* out);
bool xaead_open(Bytes key, Bytes nonce24, Bytes aad, Bytes sealed, std::uint8_t* out);

// TAI64N label of a wall-clock time (12 bytes, big-endian).
std::array<std::uint8_t, kTimestampSize> tai64n(std::chrono::system_clock::time_point t);

// Constant-time equality.
bool equal(Bytes a, Bytes b) noexcept;

}  // namespace pelko::vpn::crypto
