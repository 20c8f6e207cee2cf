#pragma once
// The relay loops of one UDP association (between the browser's relay
// socket on 127.0.0.1 and the outward side) and the outward side through a
// SOCKS5 upstream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "relay/blocklist.hpp"
#include "traffic/connection_tracker.hpp"

namespace pelko::socks5_local {

using udp = boost::asio::ip::udp;
using tcp = boost::asio::ip::tcp;

// The receive buffer (one per thread, shared by its associations): room for
// the largest datagram plus headroom, so that the SOCKS5 header of an answer
// is written in front of the payload in the same buffer.
inline constexpr std::size_t kDatagramCapacity = 65536;
inline constexpr std::size_t kHeaderHeadroom = 22;

// The association that the program holds with a SOCKS5 upstream: the TCP
// connection that carried the handshake (the association lives as long as
// it does) and a UDP socket connected to the relay that the server granted.
struct UpstreamUdpAssociation {
  tcp::socket control;
  udp::socket socket;
};

// The sender the browser named in its UDP ASSOCIATE request (RFC 1928): a
// non-zero port, and an address on 127.0.0.0/8 (where the relay's datagrams
// come from), admit datagrams only from that port and address. Zero fields
// (the common 0.0.0.0:0), other addresses and names leave the association to
// its first sender.
struct ExpectedSender {
  std::optional<boost::asio::ip::address> address;  // nullopt: any address
  std::uint16_t port = 0;                           // 0: any port
  bool admits(const udp::endpoint& sender) const noexcept;
};
// What a request's DST.ADDR text and DST.PORT name as the expected sender.
ExpectedSender expected_sender(std::string_view host, std::uint16_t port);

// Remote endpoints this association has sent to: only their answers reach
// the browser. An open-addressing table, empty until the first insert and at
// most half full, that grows by doubling up to kMaxSlots (no allocation per
// datagram once grown); with kMaxEntries it starts over (older peers are
// admitted again once they are sent to).
class PeerSet {
 public:
  static constexpr std::size_t kFirstSlots = 16;
  static constexpr std::size_t kMaxSlots = 2048;
  static constexpr std::size_t kMaxEntries = kMaxSlots / 2;
  void insert(const udp::endpoint& ep);
  bool contains(const udp::endpoint& ep) const noexcept;
  std::size_t size() const noexcept { return count_; }
  std::size_t slots() const noexcept { return slots_.size(); }

 private:
  static std::uint64_t key(const udp::endpoint& ep) noexcept;
  std::size_t home(std::uint64_t key) const noexcept;
  void place(std::uint64_t key) noexcept;
  std::vector<std::uint64_t> slots_;
  int shift_ = 64;
  std::size_t count_ = 0;
};

// DIRECT: datagrams leave through the egress socket pinned to the physical
// adapter, or through an unpinned loopback socket for 127.0.0.0/8
// destinations; each is opened when the first datagram goes its way. Ends
// when the control connection ends or fails, receiving on the relay socket
// fails, or an outward socket cannot be opened or pinned.
boost::asio::awaitable<void> direct_udp_relay_loop(tcp::socket& control, udp::socket& relay, ExpectedSender expected,
                                                   relay::DnsBlocklist blocklist,
                                                   traffic::ConnectionTrafficTracker& tracker);

// Through a SOCKS5 upstream's association. Ends like the DIRECT loop, and
// also when the upstream closes the association's TCP connection.
boost::asio::awaitable<void> socks5_udp_relay_loop(tcp::socket& control, udp::socket& relay,
                                                   UpstreamUdpAssociation& upstream, ExpectedSender expected,
                                                   relay::DnsBlocklist blocklist,
                                                   traffic::ConnectionTrafficTracker& tracker);

}  // namespace pelko::socks5_local
