#pragma once
// The parts of one UDP association's relay (internal to socks5_local): what
// its tasks share, the browser side's admission of datagrams, and the two
// outward roads, DIRECT and through a SOCKS5 upstream. The tasks that drive
// them are in udp_relay.cpp.
//
// Every part lives on the association's one thread and touches its state
// only between two suspensions; none holds a view into a buffer across a
// co_await.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "relay/blocklist.hpp"
#include "socks5_local/socks5_codec.hpp"
#include "socks5_local/udp_relay.hpp"
#include "traffic/connection_tracker.hpp"

namespace pelko::socks5_local::udp_parts {

// Datagrams taken from one socket per readiness before the others get a turn.
inline constexpr int kBurst = 64;

bool would_block(const boost::system::error_code& ec);
boost::asio::awaitable<boost::system::error_code> wait_readable(udp::socket& socket);
// After a failed readiness wait that was not a cancellation: a short pause,
// so that a persistent failure cannot spin.
boost::asio::awaitable<void> pause_briefly();

// Where this thread receives datagrams: kDatagramCapacity bytes behind
// kHeaderHeadroom, allocated at the thread's first datagram. Its contents
// are valid until the task that received them next suspends.
std::uint8_t* thread_datagram_buffer();

// The association's one thread, on which every task resumes; debug builds
// check it at every step.
class OwnerThread {
 public:
  void take() noexcept { id_ = std::this_thread::get_id(); }
  void check() const noexcept { assert(std::this_thread::get_id() == id_); }

 private:
  std::thread::id id_;
};

// Relays the answers that arrive on `socket`: `answer(buffer)` takes one
// into the thread's buffer and says whether more may be waiting. Failures of
// the wait other than the cancellation only pause it.
template <typename Answer>
boost::asio::awaitable<void> relay_answers(udp::socket& socket, const OwnerThread& owner, Answer answer) {
  for (;;) {
    if (auto ec = co_await wait_readable(socket); ec) {
      if (ec == boost::asio::error::operation_aborted) co_return;
      co_await pause_briefly();
      continue;
    }
    owner.check();
    for (int burst = 0; burst < kBurst; ++burst) {
      if (!answer(thread_datagram_buffer())) break;
    }
  }
}

// "name:port" into `out`, whose capacity is reused.
void name_and_port(std::string_view name, std::uint16_t port, std::string& out);

// The texts and verdicts of the browser side's datagrams.
struct BrowserScratch {
  DatagramHost target;
  TextBuffer text{};
  std::string address;  // "name:port" of a named target
  // The last target host judged, as the browser sent it, and the judgement
  // (a loaded list never changes while the worker runs; one still waiting
  // for its file keeps no judgement).
  std::string judged_host;
  bool judged_valid = false;
  relay::JudgedHost judged;
};

// A datagram from the browser that is to be forwarded: its header, the one
// reading of its target that the list judged and the road uses, and the host
// as the browser sent it, which the statistics count under (views into the
// datagram and the scratch).
struct Admitted {
  Socks5UdpHeaderView header;
  const relay::TargetHost* target = nullptr;
  std::string_view host;
};

// Which datagrams on the relay socket are the browser's, and which of them
// may go out.
class BrowserAdmission {
 public:
  BrowserAdmission(ExpectedSender expected, relay::DnsBlocklist blocklist)
      : blocklist_(std::move(blocklist)), expected_(std::move(expected)) {}

  // nullopt when the datagram is dropped.
  std::optional<Admitted> admit(std::span<const std::uint8_t> datagram, const udp::endpoint& sender,
                                BrowserScratch& scratch);
  // The browser's sending address, once its first datagram came.
  const std::optional<udp::endpoint>& client() const noexcept { return client_; }

 private:
  const relay::JudgedHost& judge(std::string_view host, BrowserScratch& scratch) const;

  const relay::DnsBlocklist blocklist_;
  const ExpectedSender expected_;
  // The sender of the association's first datagram that `expected_` admits.
  // Datagrams from any other sender are dropped.
  std::optional<udp::endpoint> client_;
};

// DIRECT: the outward sockets, each opened by the first datagram to its side
// (the egress pinned to the physical adapter, and a plain one for loopback
// destinations), and where the browser's datagrams went: only answers from
// there reach the browser.
class DirectRoad {
 public:
  DirectRoad(udp::socket& relay, traffic::ConnectionTrafficTracker& tracker, const OwnerThread& owner);

  // A datagram's payload to its destination. A socket that cannot be opened
  // or pinned marks the road failed, which ends the association.
  void send(std::span<const std::uint8_t> payload, const udp::endpoint& destination, std::string_view host,
            TextBuffer& text);
  bool failed() const noexcept { return failed_; }

  // The task of one outward socket: it waits until the socket opens, then
  // relays its answers.
  boost::asio::awaitable<void> egress_task(const std::optional<udp::endpoint>& client) {
    return socket_task(egress_, client);
  }
  boost::asio::awaitable<void> loopback_task(const std::optional<udp::endpoint>& client) {
    return socket_task(loopback_egress_, client);
  }

 private:
  boost::asio::awaitable<void> socket_task(std::optional<udp::socket>& socket,
                                           const std::optional<udp::endpoint>& client);
  udp::socket* outward_socket(bool loopback);
  // One answer on an outward socket back to the browser; false when the
  // socket has nothing more right now.
  bool relay_answer(udp::socket& socket, std::uint8_t* payload, TextBuffer& text,
                    const std::optional<udp::endpoint>& client);

  udp::socket& relay_;
  traffic::ConnectionTrafficTracker& tracker_;
  const OwnerThread& owner_;
  std::optional<udp::socket> egress_;
  std::optional<udp::socket> loopback_egress_;
  // Wakes the sockets' tasks when one opens.
  boost::asio::steady_timer opened_;
  bool failed_ = false;
  PeerSet peers_;
};

// Through a SOCKS5 upstream's association.
class UpstreamRoad {
 public:
  UpstreamRoad(udp::socket& relay, traffic::ConnectionTrafficTracker& tracker, const OwnerThread& owner,
               UpstreamUdpAssociation& upstream);

  // A datagram from the browser to the upstream's relay, its header naming
  // `target` (written in front of the payload, in the headroom of the
  // thread's buffer, when it differs from the browser's); counted under
  // `host`, the target as the browser sent it.
  void send(std::span<std::uint8_t> datagram, const Socks5UdpHeaderView& h, const relay::TargetHost& target,
            std::string_view host, BrowserScratch& scratch);
  // The answers of the upstream's relay back to the browser.
  boost::asio::awaitable<void> answers_task(const std::optional<udp::endpoint>& client);
  // The upstream's end of the association: when the server closes the TCP
  // connection its relay is gone, so the browser's association ends too.
  boost::asio::awaitable<void> watch_control();

 private:
  bool relay_answer(std::uint8_t* datagram, DatagramHost& source_host, TextBuffer& text, std::string& named,
                    const std::optional<udp::endpoint>& client);

  udp::socket& relay_;
  traffic::ConnectionTrafficTracker& tracker_;
  const OwnerThread& owner_;
  UpstreamUdpAssociation& upstream_;
};

}  // namespace pelko::socks5_local::udp_parts
