/*
 * Carries out both sides of the handshake with one configured peer: the constructor precomputes
 * the static-static secret and the starting chaining key and hashes, write_initiation and
 * consume_response run our side as initiator, and consume_initiation runs our side as responder
 * and writes the response. Each step mixes public bytes into the hash h and Diffie-Hellman results
 * into the chaining key ck through kdf, so bytes must be fed in exactly the order shown on both
 * sides. Initiator state lives in pending_ from write_initiation until consume_response succeeds
 * and clears it.
 */
#include "vpn/wg_handshake.hpp"

#include <cstring>

namespace pelko::vpn::wg {
namespace {

using namespace crypto;

constexpr std::uint8_t kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::uint8_t kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
template <std::size_t N>
Bytes label(const std::uint8_t (&s)[N]) {
  return {s, N - 1};  // without the terminating NUL
}

}  // namespace

// When either key computation fails static_ok_ stays false and the message methods refuse;
// hash_peer0_ ends with the peer's static key and starts our initiations, hash_self0_ ends with
// ours and starts the peer's.
Handshake::Handshake(const WgPeerKeys& keys) {
  static_private_ = keys.private_key;
  peer_public_ = keys.peer_public;
  if (keys.preshared_key) psk_ = *keys.preshared_key;
  static_ok_ = x25519_public(static_private_, static_public_) && x25519(static_private_, peer_public_, static_static_);
  hash({label(kConstruction)}, chaining_key0_);
  std::array<std::uint8_t, kHashSize> h0{};
  hash({chaining_key0_, label(kIdentifier)}, h0);
  hash({h0, peer_public_}, hash_peer0_);
  hash({h0, static_public_}, hash_self0_);
}

Handshake::Timestamp Handshake::next_timestamp(std::chrono::system_clock::time_point wall) {
  Timestamp ts = tai64n(wall);
  // Only coarse time goes on the wire (the low 24 bits of the nanoseconds are cleared).
  ts[9] = 0;
  ts[10] = 0;
  ts[11] = 0;
  // A timestamp not above the last one sent, from the same coarse tick or a wall clock that went
  // back, is replaced by the last one plus one, counted as a big-endian 12-byte number with carry:
  // a last value ending 00 FF becomes 01 00.
  if (std::memcmp(ts.data(), last_timestamp_sent_.data(), kTimestampSize) <= 0) {
    ts = last_timestamp_sent_;
    for (int i = kTimestampSize - 1; i >= 0 && ++ts[i] == 0; --i) {
    }
  }
  last_timestamp_sent_ = ts;
  return ts;
}

bool Handshake::write_initiation(std::uint32_t index, std::chrono::system_clock::time_point wall,
                                 std::span<std::uint8_t, kInitiationSize> out) {
  if (!static_ok_) return false;
  // pending_ is marked active only after every step succeeds, so a failed write leaves nothing
  // usable pending.
  pending_.clear();
  pending_.local_index = index;
  x25519_generate(pending_.ephemeral);
  std::uint8_t* msg = out.data();
  // Zeroing the whole message leaves the reserved bytes and the mac fields at bytes 116 to 147
  // zero for the cookie side.
  std::memset(msg, 0, kInitiationSize);
  msg[0] = kInitiation;
  store_u32(msg + 4, index);
  if (!x25519_public(pending_.ephemeral, MutBytes(msg + 8, kKeySize))) return false;

  Hash& ck = pending_.chaining_key;
  Hash& h = pending_.hash;
  ck.bytes = chaining_key0_;
  h.bytes = hash_peer0_;
  Key k, shared;
  kdf(ck, Bytes(msg + 8, kKeySize), ck.data(), nullptr, nullptr);
  hash({h, Bytes(msg + 8, kKeySize)}, h);
  if (!x25519(pending_.ephemeral, peer_public_, shared)) return false;
  kdf(ck, shared, ck.data(), k.data(), nullptr);
  // The static key is sealed with nonce 0 and h as associated data; its 32 bytes plus 16-byte tag
  // fill bytes 40 to 87.
  if (!aead_seal(k, 0, h, static_public_, msg + 40)) return false;
  hash({h, Bytes(msg + 40, kKeySize + kTagSize)}, h);
  // The timestamp key comes from mixing in the static-static secret precomputed by the
  // constructor.
  kdf(ck, static_static_, ck.data(), k.data(), nullptr);
  const Timestamp ts = next_timestamp(wall);
  if (!aead_seal(k, 0, h, ts, msg + 88)) return false;
  hash({h, Bytes(msg + 88, kTimestampSize + kTagSize)}, h);
  pending_.active = true;
  return true;
}

std::optional<WgError> Handshake::consume_response(std::span<const std::uint8_t> msg, SessionKeys& keys) {
  // ck and h are worked on in copies, so a response that fails any check leaves the pending
  // initiation intact for a later valid one.
  if (!pending_.active || load_u32(msg.data() + 8) != pending_.local_index) return WgError::WrongIndex;
  const std::uint8_t* e = msg.data() + 12;
  Hash ck = pending_.chaining_key;
  Hash h = pending_.hash;
  Key k, shared;
  kdf(ck, Bytes(e, kKeySize), ck.data(), nullptr, nullptr);
  hash({h, Bytes(e, kKeySize)}, h);
  if (!x25519(pending_.ephemeral, Bytes(e, kKeySize), shared)) return WgError::WrongKey;
  kdf(ck, shared, ck.data(), nullptr, nullptr);
  if (!x25519(static_private_, Bytes(e, kKeySize), shared)) return WgError::WrongKey;
  kdf(ck, shared, ck.data(), nullptr, nullptr);
  Hash tau;
  // Mixing the preshared key yields tau, hashed into h, and the key that must open the empty
  // payload's tag at bytes 44 to 59.
  kdf(ck, psk_, ck.data(), tau.data(), k.data());
  hash({h, tau}, h);
  std::uint8_t empty[1];
  if (!aead_open(k, 0, h, Bytes(msg.data() + 44, kTagSize), empty)) return WgError::InvalidAeadTag;

  // The last kdf gives the initiator's send key first and receive key second; consume_initiation
  // takes the same outputs in the opposite order.
  kdf(ck, {}, keys.send.data(), keys.receive.data(), nullptr);
  keys.local_index = pending_.local_index;
  keys.remote_index = load_u32(msg.data() + 4);
  keys.initiator = true;
  pending_.clear();
  return std::nullopt;
}

std::optional<WgError> Handshake::consume_initiation(std::span<const std::uint8_t> msg, std::uint32_t index, Nanos t,
                                                     std::span<std::uint8_t, kResponseSize> response,
                                                     SessionKeys& keys) {
  if (!static_ok_) return WgError::WrongKey;
  const std::uint8_t* e = msg.data() + 8;
  Hash ck, h;
  ck.bytes = chaining_key0_;
  h.bytes = hash_self0_;
  Key k, shared;
  kdf(ck, Bytes(e, kKeySize), ck.data(), nullptr, nullptr);
  hash({h, Bytes(e, kKeySize)}, h);
  if (!x25519(static_private_, Bytes(e, kKeySize), shared)) return WgError::WrongKey;
  kdf(ck, shared, ck.data(), k.data(), nullptr);
  PublicKey their_static{};
  if (!aead_open(k, 0, h, Bytes(msg.data() + 40, kKeySize + kTagSize), their_static.data())) {
    return WgError::InvalidAeadTag;
  }
  if (!equal(their_static, peer_public_)) return WgError::WrongKey;
  hash({h, Bytes(msg.data() + 40, kKeySize + kTagSize)}, h);
  kdf(ck, static_static_, ck.data(), k.data(), nullptr);
  Timestamp ts{};
  if (!aead_open(k, 0, h, Bytes(msg.data() + 88, kTimestampSize + kTagSize), ts.data())) {
    return WgError::InvalidAeadTag;
  }
  hash({h, Bytes(msg.data() + 88, kTimestampSize + kTagSize)}, h);
  // A timestamp not strictly greater than the greatest accepted one is refused, so an earlier
  // initiation sent again fails; one accepted within kInitiationRate, 20 ms, of the last is
  // refused as a flood.
  if (std::memcmp(ts.data(), greatest_timestamp_.data(), kTimestampSize) <= 0) return WgError::InvalidTimestamp;
  if (elapsed(t, last_initiation_consumed_, 0) && t - last_initiation_consumed_ < kInitiationRate) {
    return WgError::HandshakeFlood;
  }
  // Both values move only after both checks pass, so a refused initiation changes neither.
  greatest_timestamp_ = ts;
  last_initiation_consumed_ = t;

  const std::uint32_t their_index = load_u32(msg.data() + 4);
  std::uint8_t* r = response.data();
  std::memset(r, 0, kResponseSize);
  r[0] = kResponse;
  store_u32(r + 4, index);
  // Our new index goes at bytes 4 to 7 and the initiator's index is echoed at bytes 8 to 11, where
  // consume_response looks for it.
  store_u32(r + 8, their_index);
  Key ephemeral;
  x25519_generate(ephemeral);
  if (!x25519_public(ephemeral, MutBytes(r + 12, kKeySize))) return WgError::WrongKey;
  kdf(ck, Bytes(r + 12, kKeySize), ck.data(), nullptr, nullptr);
  hash({h, Bytes(r + 12, kKeySize)}, h);
  if (!x25519(ephemeral, Bytes(e, kKeySize), shared)) return WgError::WrongKey;
  kdf(ck, shared, ck.data(), nullptr, nullptr);
  if (!x25519(ephemeral, peer_public_, shared)) return WgError::WrongKey;
  kdf(ck, shared, ck.data(), nullptr, nullptr);
  Hash tau;
  kdf(ck, psk_, ck.data(), tau.data(), k.data());
  hash({h, tau}, h);
  // The empty payload leaves only its tag at bytes 44 to 59; bytes 60 to 91 stay zero for the
  // macs.
  if (!aead_seal(k, 0, h, {}, r + 44)) return WgError::InvalidAeadTag;

  // The initiator's sending key is our receiving key.
  kdf(ck, {}, keys.receive.data(), keys.send.data(), nullptr);
  keys.local_index = index;
  keys.remote_index = their_index;
  keys.initiator = false;
  return std::nullopt;
}

}  // namespace pelko::vpn::wg
