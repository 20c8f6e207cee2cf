/*
 * Provides the little-endian wire helpers, a replay window per keypair, sealing of transport
 * messages, and a three-slot keypair store. current sends, next holds responder keys until the
 * peer's first message under them confirms them, and previous keeps replaced keys so messages
 * still in flight can open. install places keys by role, confirm promotes next, expire and clear
 * drop slots, and StagedPackets bounds the waiting packets by dropping the oldest.
 */
#include "vpn/wg_session.hpp"

#include <algorithm>
#include <cstring>

namespace pelko::vpn::wg {

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t load_u64(const std::uint8_t* p) {
  return std::uint64_t{load_u32(p)} | (std::uint64_t{load_u32(p + 4)} << 32);
}
void store_u64(std::uint8_t* p, std::uint64_t v) {
  store_u32(p, static_cast<std::uint32_t>(v));
  store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Read-only, so a counter can be checked before decryption and recorded by accept only once the
// tag verifies; counters within kWindow below last_ are looked up as one bit each in a ring of
// 64-bit words.
bool ReplayWindow::fresh(std::uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter > last_) return true;
  if (last_ - counter > kWindow) return false;
  return (ring_[(counter >> 6) % kBlocks] & (1ULL << (counter & 63))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  const std::uint64_t block = counter >> 6;
  if (counter > last_) {
    const std::uint64_t current = last_ >> 6;
    // Words after the old block of last_ up to the new one are cleared, capped at kBlocks so a
    // large jump clears the ring once: last_ 100 (block 1) to counter 300 (block 4) clears blocks
    // 2, 3 and 4.
    const std::uint64_t diff = std::min(block - current, kBlocks);
    for (std::uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  std::uint64_t& word = ring_[block % kBlocks];
  const std::uint64_t bit = 1ULL << (counter & 63);
  // A counter already marked returns false, so of two copies only the first is accepted.
  const bool seen = (word & bit) != 0;
  word |= bit;
  return !seen;
}

// Returns the message size, 1456 for a 1420-byte packet padded to 1424, or 0 when out is too small
// or sealing fails; send_counter advances only on success, so each counter seals at most once.
std::size_t seal_transport(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  const std::size_t size = transport_size(packet.size());
  if (out.size() < size) return 0;
  const std::size_t padded = size - kTransportOverhead;
  std::uint8_t* msg = out.data();
  const std::uint64_t counter = kp.send_counter;
  // memmove: the packet may already sit at its place in `out`.
  if (!packet.empty()) std::memmove(msg + kTransportHeader, packet.data(), packet.size());
  std::memset(msg + kTransportHeader + packet.size(), 0, padded - packet.size());
  std::memset(msg, 0, 4);
  msg[0] = 4;
  store_u32(msg + 4, kp.remote_index);
  store_u64(msg + 8, counter);
  if (!kp.send.seal(counter, {}, crypto::Bytes(msg + kTransportHeader, padded), msg + kTransportHeader)) return 0;
  ++kp.send_counter;
  return size;
}

bool Sessions::index_in_use(std::uint32_t index) const noexcept {
  for (const auto* kp : {current_.get(), previous_.get(), next_.get()}) {
    if (kp && kp->local_index == index) return true;
  }
  return false;
}

Keypair* Sessions::find(std::uint32_t index) noexcept {
  for (auto* kp : {current_.get(), next_.get(), previous_.get()}) {
    if (kp && kp->local_index == index) return kp;
  }
  return nullptr;
}

bool Sessions::install(const SessionKeys& keys, Nanos t) {
  auto kp = std::make_unique<Keypair>();
  // Returns false with every slot untouched when either key is refused.
  if (!kp->send.set_key(keys.send) || !kp->receive.set_key(keys.receive)) return false;
  kp->local_index = keys.local_index;
  kp->remote_index = keys.remote_index;
  kp->created = t;
  kp->initiator = keys.initiator;
  if (keys.initiator) {
    // Keys a responder made and never saw confirmed are kept as the previous
    // ones: the peer may still send under them.
    previous_ = next_ ? std::move(next_) : std::move(current_);
    current_ = std::move(kp);
  } else {
    // Any earlier unconfirmed next is replaced and previous is dropped, leaving only current and
    // next.
    next_ = std::move(kp);
    previous_.reset();
  }
  return true;
}

bool Sessions::confirm(const Keypair& kp) {
  // Only the keypair in next can be confirmed; current moves to previous, so the former previous
  // is freed.
  if (next_.get() != &kp) return false;
  previous_ = std::move(current_);
  current_ = std::move(next_);
  return true;
}

bool Sessions::usable(Nanos t, Nanos reject_after) const noexcept {
  // Usable only while the send counter is below the message limit and the keys are younger than
  // reject_after.
  return current_ && current_->send_counter < kRejectAfterMessages && t - current_->created < reject_after;
}

void Sessions::expire(Nanos t, Nanos reject_after) {
  for (auto* slot : {&current_, &previous_, &next_}) {
    if (*slot && t - (*slot)->created >= reject_after) slot->reset();
  }
}

Nanos Sessions::oldest() const noexcept {
  // kNever when no slot holds keys.
  Nanos oldest = kNever;
  for (const auto* kp : {current_.get(), previous_.get(), next_.get()}) {
    if (kp && (oldest == kNever || kp->created < oldest)) oldest = kp->created;
  }
  return oldest;
}

void Sessions::clear() noexcept {
  current_.reset();
  previous_.reset();
  next_.reset();
}

void StagedPackets::push(std::span<const std::uint8_t> packet) {
  // At kLimit the oldest packet is dropped and counted in dropped_ before the new one is copied
  // in.
  if (queue_.size() >= kLimit) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.emplace_back(packet.begin(), packet.end());
}

}  // namespace pelko::vpn::wg
