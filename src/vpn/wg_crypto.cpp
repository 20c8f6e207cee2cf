/*
 * Wraps the cryptographic operations the tunnel uses, with OpenSSL 3 EVP calls for X25519, BLAKE2s
 * hashing, keyed BLAKE2s, HMAC and ChaCha20-Poly1305, and libsodium for XChaCha20-Poly1305.
 * Algorithm handles and libsodium's init are made once, on first use, in function-local statics.
 * Calls that fail only if the library itself breaks (random bytes, hashing, macs) abort through
 * crypto_broken, while key agreement and the AEAD calls, whose inputs can be refused, return
 * false. kdf chains hmac calls, and ChaChaPoly keeps a keyed encrypt context and a keyed decrypt
 * context per instance, changing only the nonce per packet.
 */
#include "vpn/wg_crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace pelko::vpn::crypto {
namespace {

// Algorithms are fetched once per process; the handles live until exit.
EVP_CIPHER* chacha_cipher() {
  // Function-local statics are initialised once, even with concurrent first calls; a failed fetch
  // stays null, which set_key checks for this cipher.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}
EVP_MD* blake2s_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
EVP_MAC* blake2s_mac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}
EVP_MAC* hmac_mac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}
bool sodium_ready() {
  // sodium_init must succeed before the libsodium AEAD calls; its result is cached here and
  // checked by both xaead functions.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

[[noreturn]] void crypto_broken(const char* what) {
  // Only a broken crypto library gets here; carrying on would be unsafe.
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// Example: counter 0x0102 gives byte 4 = 0x02, byte 5 = 0x01, and zeros elsewhere.
void nonce_of(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// Owners that free OpenSSL objects on every return path, including the early false returns in
// x25519.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

}  // namespace

void wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

void random_bytes(MutBytes out) {
  // An empty span needs no call; the size is cast to int for RAND_bytes.
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) crypto_broken("RAND_bytes");
}

std::uint32_t random_u32() {
  std::uint8_t b[4];
  random_bytes(b);
  // Assembles the four random bytes little-endian.
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

void x25519_generate(Key& private_key) {
  random_bytes(private_key);
  // Standard X25519 clamping: byte 0 loses its low three bits, and byte 31 loses its top bit and
  // gains bit 6.
  private_key.bytes[0] &= 248;
  private_key.bytes[31] = static_cast<std::uint8_t>((private_key.bytes[31] & 127) | 64);
}

bool x25519_public(const Key& private_key, MutBytes public_key) {
  // Only a 32-byte output is accepted, and the length reported after the call must also be 32.
  if (public_key.size() != kKeySize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize));
  if (!key) return false;
  std::size_t len = kKeySize;
  return EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len) == 1 && len == kKeySize;
}

bool x25519(const Key& private_key, Bytes public_key, Key& shared) {
  if (public_key.size() != kKeySize) return false;
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize));
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), kKeySize));
  if (!mine || !theirs) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) {
    return false;
  }
  std::size_t len = kKeySize;
  // The library refuses an all-zero result (a low-order point) itself.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kKeySize) {
    // A failed derivation wipes the partial output, but the earlier false returns leave `shared`
    // as it was.
    shared.clear();
    return false;
  }
  static const std::uint8_t zeros[kKeySize] = {};
  // An all-zero result is also refused here, compared in constant time.
  return CRYPTO_memcmp(shared.data(), zeros, kKeySize) != 0;
}

// Parts are fed in order, so hash({a, b}) is BLAKE2s of a followed by b; empty parts are skipped,
// and out32 must hold 32 bytes.
void hash(std::initializer_list<Bytes> parts, MutBytes out32) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) != 1) crypto_broken("BLAKE2s");
  for (Bytes p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) crypto_broken("BLAKE2s");
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out32.data(), &len) != 1 || len != kHashSize) crypto_broken("BLAKE2s");
  EVP_MD_CTX_free(ctx);
}

void mac(Bytes key, Bytes data, MutBytes out16) {
  MacCtxPtr ctx(EVP_MAC_CTX_new(blake2s_mac()));
  std::size_t size = kMacSize;
  // BLAKE2s takes its output length as a parameter, so the 16-byte mac is a digest of its own
  // rather than the first half of the 32-byte one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) crypto_broken("keyed BLAKE2s");
  if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) crypto_broken("keyed BLAKE2s");
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out16.data(), &len, kMacSize) != 1 || len != kMacSize) crypto_broken("keyed BLAKE2s");
}

void hmac(Bytes key, std::initializer_list<Bytes> parts, MutBytes out32) {
  MacCtxPtr ctx(EVP_MAC_CTX_new(hmac_mac()));
  // OSSL_PARAM_construct_utf8_string takes a non-const char*, hence the local array; the size 0
  // lets OpenSSL take the string's own length.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) crypto_broken("HMAC-BLAKE2s");
  for (Bytes p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) crypto_broken("HMAC-BLAKE2s");
  }
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out32.data(), &len, kHashSize) != 1 || len != kHashSize) crypto_broken("HMAC-BLAKE2s");
}

// Each output is 32 bytes: prk = HMAC(chaining_key, input), t1 = HMAC(prk, 0x01), t2 = HMAC(prk,
// t1 || 0x02), t3 = HMAC(prk, t2 || 0x03).
void kdf(Bytes chaining_key, Bytes input, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3) {
  // Intermediates are held in Secret so they are wiped on every return, including the early ones.
  Secret<kHashSize> prk;
  Secret<kHashSize> t1;
  Secret<kHashSize> t2;
  hmac(chaining_key, {input}, prk);
  const std::uint8_t one = 1, two = 2, three = 3;
  hmac(prk, {Bytes(&one, 1)}, t1);
  if (out1) std::memcpy(out1, t1.data(), kHashSize);
  // Later outputs chain on earlier ones, so t2 is computed whenever out3 is wanted, even with out2
  // null, and nothing past the last requested output is computed.
  if (!out2 && !out3) return;
  hmac(prk, {t1, Bytes(&two, 1)}, t2);
  if (out2) std::memcpy(out2, t2.data(), kHashSize);
  if (!out3) return;
  Secret<kHashSize> t3;
  hmac(prk, {t2, Bytes(&three, 1)}, t3);
  std::memcpy(out3, t3.data(), kHashSize);
}

ChaChaPoly::ChaChaPoly() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
  if (!enc_ || !dec_) crypto_broken("EVP_CIPHER_CTX_new");
}

ChaChaPoly::~ChaChaPoly() {
  // Freeing a context clears its key schedule.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

bool ChaChaPoly::set_key(Bytes key) {
  // Keys both contexts without a nonce, which seal and open set per call; this must succeed before
  // either is used.
  if (key.size() != kKeySize || !chacha_cipher()) return false;
  return EVP_EncryptInit_ex(enc_, chacha_cipher(), nullptr, key.data(), nullptr) == 1 &&
         EVP_DecryptInit_ex(dec_, chacha_cipher(), nullptr, key.data(), nullptr) == 1;
}

bool ChaChaPoly::seal(std::uint64_t counter, Bytes aad, Bytes plain, std::uint8_t* out) {
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  return seal_with_nonce(nonce, aad, plain, out);
}

bool ChaChaPoly::open(std::uint64_t counter, Bytes aad, Bytes sealed, std::uint8_t* out) {
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  return open_with_nonce(nonce, aad, sealed, out);
}

bool ChaChaPoly::seal_with_nonce(const std::uint8_t* nonce, Bytes aad, Bytes plain, std::uint8_t* out) {
  int len = 0;
  // A null cipher and key keep those given to set_key; only the nonce changes.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  // Associated data goes in with a null output buffer, so it is authenticated but not encrypted.
  if (!aad.empty() && EVP_EncryptUpdate(enc_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  int written = 0;
  if (!plain.empty() && EVP_EncryptUpdate(enc_, out, &written, plain.data(), static_cast<int>(plain.size())) != 1) {
    return false;
  }
  // ChaCha20 is a stream cipher, so the final call adds nothing past `written`, and the tag lands
  // right after the ciphertext at out + plain.size().
  if (EVP_EncryptFinal_ex(enc_, out + written, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) == 1;
}

bool ChaChaPoly::open_with_nonce(const std::uint8_t* nonce, Bytes aad, Bytes sealed, std::uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  const std::size_t n = sealed.size() - kTagSize;
  int len = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(dec_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  int written = 0;
  if (n > 0 && EVP_DecryptUpdate(dec_, out, &written, sealed.data(), static_cast<int>(n)) != 1) return false;
  std::uint8_t tag[kTagSize];
  // The tag is copied into a local array because EVP_CTRL_AEAD_SET_TAG takes a non-const pointer.
  std::memcpy(tag, sealed.data() + n, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  // The tag is checked only here, after the plaintext has already been written to out.
  if (EVP_DecryptFinal_ex(dec_, out + written, &len) != 1) {
    // Nothing of a forged packet is handed on.
    if (n > 0) OPENSSL_cleanse(out, n);
    return false;
  }
  return true;
}

bool aead_seal(Bytes key, std::uint64_t counter, Bytes aad, Bytes plain, std::uint8_t* out) {
  // A fresh context per call, freed on return, unlike the reused contexts of a long-lived
  // ChaChaPoly.
  ChaChaPoly c;
  return c.set_key(key) && c.seal(counter, aad, plain, out);
}

bool aead_open(Bytes key, std::uint64_t counter, Bytes aad, Bytes sealed, std::uint8_t* out) {
  ChaChaPoly c;
  return c.set_key(key) && c.open(counter, aad, sealed, out);
}

bool xaead_seal(Bytes key, Bytes nonce24, Bytes aad, Bytes plain, std::uint8_t* out) {
  if (!sodium_ready() || key.size() != kKeySize || nonce24.size() != kXNonceSize) return false;
  unsigned long long len = 0;
  // libsodium writes the ciphertext followed by the 16-byte tag to out; the reported length is not
  // needed by callers.
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), aad.data(), aad.size(),
                                                    nullptr, nonce24.data(), key.data()) == 0;
}

bool xaead_open(Bytes key, Bytes nonce24, Bytes aad, Bytes sealed, std::uint8_t* out) {
  // A sealed input shorter than the tag cannot hold one and is refused before the call.
  if (!sodium_ready() || key.size() != kKeySize || nonce24.size() != kXNonceSize || sealed.size() < kTagSize) {
    return false;
  }
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), aad.data(),
                                                    aad.size(), nonce24.data(), key.data()) == 0;
}

std::array<std::uint8_t, kTimestampSize> tai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor rather than truncation, so a time before the epoch still leaves nanoseconds in [0, 1e9).
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const std::uint64_t label = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
  std::array<std::uint8_t, kTimestampSize> out{};
  // The seconds plus the fixed offset are written big-endian in 8 bytes, then the nanoseconds
  // big-endian in 4.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  const auto n = static_cast<std::uint32_t>(nanos);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return out;
}

bool equal(Bytes a, Bytes b) noexcept {
  // Lengths are compared openly; only the contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pelko::vpn::crypto
