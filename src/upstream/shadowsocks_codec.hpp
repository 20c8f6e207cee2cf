#pragma once
// Shadowsocks AEAD framing on OpenSSL, without any I/O.
//
// Master key: MD5 chain over the password (EVP_BytesToKey with no salt and one
// round). Per direction: a random salt as long as the key, subkey =
// HKDF-SHA1(key, salt, "ss-subkey"), a 12-byte little-endian nonce counter
// from zero, incremented after every seal/open. A chunk is
// seal(u16 big-endian length) || seal(payload), each with a 16-byte tag;
// payloads are at most 0x3FFF bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pelko::upstream::ss {

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kMaxPayload = 0x3FFF;
inline constexpr std::size_t kLengthBlock = 2 + kTagSize;

enum class Aead { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

std::size_t key_size(Aead aead) noexcept;
// The master key for a password (key_size(aead) bytes).
std::vector<std::uint8_t> derive_master_key(std::string_view password, std::size_t key_size);
// HKDF-SHA1 subkey; throws pelko::Error when OpenSSL refuses.
std::vector<std::uint8_t> derive_subkey(const std::vector<std::uint8_t>& master_key, const std::uint8_t* salt,
                                        std::size_t salt_size);

// One direction's AEAD state: subkey and nonce counter.
class AeadCipher {
 public:
  // `encrypt`: this direction seals (sender) or opens (receiver).
  AeadCipher(Aead aead, const std::vector<std::uint8_t>& subkey, bool encrypt);
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // Appends seal(plain) (ciphertext and tag) to `out`.
  void seal(const std::uint8_t* plain, std::size_t size, std::vector<std::uint8_t>& out);
  // Opens `size` bytes (ciphertext and tag) into `plain` (size - 16 bytes);
  // false when the tag does not verify.
  bool open(const std::uint8_t* sealed, std::size_t size, std::uint8_t* plain);

 private:
  void bump_nonce() noexcept;
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::uint8_t nonce_[kNonceSize] = {};
};

// Appends the chunks for `size` bytes of payload (split at kMaxPayload).
void seal_chunks(AeadCipher& cipher, const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

// The address header in the name form: 0x03, length, name, port big-endian.
// Fails (invalid input) for an empty name or one longer than 255 bytes.
std::vector<std::uint8_t> name_address_header(std::string_view host, std::uint16_t port);

}  // namespace pelko::upstream::ss
