// The filters of a UDP association: the peers it sent to, and the sender
// the browser named.

#include <algorithm>
#include <bit>
#include <string>

#include "socks5_local/udp_relay.hpp"

namespace pelko::socks5_local {

using boost::system::error_code;

std::uint64_t PeerSet::key(const udp::endpoint& ep) noexcept {
  // The outward sockets are IPv4; other endpoints are never admitted.
  if (!ep.address().is_v4()) return 0;
  return (std::uint64_t{1} << 48) | (std::uint64_t{ep.address().to_v4().to_uint()} << 16) | ep.port();
}

std::size_t PeerSet::home(std::uint64_t key) const noexcept {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
}

void PeerSet::place(std::uint64_t key) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(key);
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = key;
}

void PeerSet::insert(const udp::endpoint& ep) {
  const std::uint64_t k = key(ep);
  if (k == 0 || contains(ep)) return;
  if (count_ >= kMaxEntries) {
    std::fill(slots_.begin(), slots_.end(), 0);
    count_ = 0;
  } else if (2 * (count_ + 1) > slots_.size()) {
    // At most half full: twice the slots, the entries placed again.
    std::vector<std::uint64_t> old(slots_.empty() ? kFirstSlots : 2 * slots_.size(), 0);
    old.swap(slots_);
    shift_ = 64 - std::countr_zero(slots_.size());
    for (std::uint64_t entry : old) {
      if (entry != 0) place(entry);
    }
  }
  place(k);
  ++count_;
}

bool PeerSet::contains(const udp::endpoint& ep) const noexcept {
  const std::uint64_t k = key(ep);
  if (k == 0 || slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(k);
  while (slots_[i] != 0) {
    if (slots_[i] == k) return true;
    i = (i + 1) & mask;
  }
  return false;
}

bool ExpectedSender::admits(const udp::endpoint& sender) const noexcept {
  if (port != 0 && sender.port() != port) return false;
  if (!address) return true;
  auto a = sender.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a == *address;
}

ExpectedSender expected_sender(std::string_view host, std::uint16_t port) {
  ExpectedSender expected;
  expected.port = port;
  error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return expected;  // a name
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  // The relay listens on IPv4 loopback, so every datagram comes from a
  // 127.0.0.0/8 address: only such an address can name the sender. Another
  // one (0.0.0.0, a LAN address the browser knows itself by) restricts nothing.
  if (address.is_v4() && address.is_loopback()) expected.address = address;
  return expected;
}

}  // namespace pelko::socks5_local
