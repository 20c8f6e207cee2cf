// The UDP relay of one association.
//
// One owner: a UdpRelay object holds the association's state and runs its
// four tasks as member coroutines: the control-connection watch, the browser
// side (relay socket to the outward side) and one task per outward socket
// (or the upstream's TCP connection). The first task to end ends the others.
// A DIRECT association opens each outward socket when the first datagram
// goes to its side; until then that socket's task waits for it to open.
//
// All four are spawned on the executor of the coroutine that runs the relay:
// one io_context, run by one thread. So the tasks never run at the same
// time, and each touches the shared state (the browser's address, the peers
// sent to, the traffic tracker) only between two suspensions. Debug builds
// check that thread at every step. Each task keeps its own texts, and none
// holds a view into a buffer across a co_await.
//
// Datagrams are received into the thread's buffer, not the association's:
// every task reads a datagram and is done with it before it suspends again,
// so all associations of a thread share one 64 KiB buffer and an idle
// association holds none. The one datagram kept across a suspension (a
// DIRECT datagram to a name, while the name resolves) is copied out first.
//
// Receiving waits for readiness and then reads without blocking, and every
// send is a non-blocking send that drops the datagram when the socket cannot
// take it. Answers are received behind 22 bytes of headroom and their SOCKS5
// header is written in place in front of the payload.

#include "socks5_local/udp_relay.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/error.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/sockets.hpp"
#include "common/text.hpp"
#include "direct_exit/direct_exit.hpp"
#include "socks5_local/endpoint_asio.hpp"

namespace pelko::socks5_local {

namespace asio = boost::asio;
using boost::system::error_code;
using log::target::socks5_local;

// ---------------------------------------------------------------------------
// PeerSet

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

// ---------------------------------------------------------------------------
// ExpectedSender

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

namespace {

// Datagrams taken from one socket per readiness before the others get a turn.
constexpr int kBurst = 64;
// A DIRECT name resolution for one datagram.
constexpr std::chrono::seconds kResolveDeadline{10};

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<error_code> wait_readable(udp::socket& socket) {
  error_code ec;
  co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// After a failed readiness wait that was not a cancellation: a short pause,
// so that a persistent failure cannot spin.
asio::awaitable<void> pause_briefly() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The destination of a datagram to a name; nullopt when it does not resolve.
asio::awaitable<std::optional<udp::endpoint>> resolve_destination(std::string host, std::uint16_t port) {
  if (text::iequals_ascii(host, "localhost")) co_return udp::endpoint(asio::ip::address_v4::loopback(), port);
  std::optional<std::string> failure;
  try {
    auto addresses = co_await run_with_deadline(direct_exit::resolve_direct(host, port), kResolveDeadline);
    if (addresses && !addresses->empty()) {
      co_return udp::endpoint(addresses->front().address(), addresses->front().port());
    }
  } catch (const std::exception& e) {
    // Only this datagram is lost; a cancellation ends the task at its next wait.
    failure = failure_text(e);
  }
  if (failure) LOG_DEBUG(socks5_local, "SOCKS5 UDP datagram to {} dropped: {}", host, *failure);
  co_return std::nullopt;
}

// "name:port" into `out`, whose capacity is reused.
void name_and_port(std::string_view name, std::uint16_t port, std::string& out) {
  out.assign(name);
  out.push_back(':');
  fmt::format_to(std::back_inserter(out), "{}", port);
}

// Where this thread receives datagrams: kDatagramCapacity bytes behind
// kHeaderHeadroom, allocated at the thread's first datagram. Its contents
// are valid until the task that received them next suspends.
std::uint8_t* thread_datagram_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHeaderHeadroom + kDatagramCapacity);
  return buffer.get() + kHeaderHeadroom;
}

// One association's relay: the state its tasks share and the tasks.
class UdpRelay {
 public:
  UdpRelay(tcp::socket& control, udp::socket& relay, ExpectedSender expected, relay::DnsBlocklist blocklist,
           traffic::ConnectionTrafficTracker& tracker)
      : control_(control),
        relay_(relay),
        tracker_(tracker),
        blocklist_(std::move(blocklist)),
        expected_(std::move(expected)),
        outward_opened_(relay.get_executor(), asio::steady_timer::time_point::max()) {
    error_code ignored;
    relay_.non_blocking(true, ignored);
  }

  asio::awaitable<void> run_direct() {
    co_await run_tasks(outward_side_once_open(egress_), outward_side_once_open(loopback_egress_));
  }

  asio::awaitable<void> run_through(UpstreamUdpAssociation& upstream) {
    upstream_ = &upstream;
    error_code ignored;
    upstream.socket.non_blocking(true, ignored);
    co_await run_tasks(outward_side(&upstream.socket), watch_upstream_control());
  }

 private:
  // The texts and verdicts of the browser side's datagrams.
  struct BrowserScratch {
    DatagramHost target;
    TextBuffer text{};
    std::string address;  // "name:port" of a named target
    // The last blocklist verdict (the list never changes while the worker runs).
    std::string verdict_host;
    bool verdict_valid = false;
    bool verdict_blocked = false;
  };

  // The one thread of the association: every task resumes on it.
  void check_owner() const { assert(std::this_thread::get_id() == owner_); }

  // The control watch, the browser side and two more tasks, until the first
  // of them ends; then the association's counts are flushed.
  asio::awaitable<void> run_tasks(asio::awaitable<void> third, asio::awaitable<void> fourth) {
    owner_ = std::this_thread::get_id();
    auto ex = co_await asio::this_coro::executor;
    auto result = co_await asio::experimental::make_parallel_group(
                      asio::co_spawn(ex, watch_control(), asio::deferred),
                      asio::co_spawn(ex, browser_side(), asio::deferred),
                      asio::co_spawn(ex, std::move(third), asio::deferred),
                      asio::co_spawn(ex, std::move(fourth), asio::deferred))
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)result;
    check_owner();
    tracker_.flush_connection_traffic();
  }

  // The control connection: whatever the browser sends is discarded; its end
  // or failure ends the association.
  asio::awaitable<void> watch_control() {
    std::array<std::uint8_t, 256> buf;
    for (;;) {
      error_code ec;
      co_await control_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // The upstream's end of the association: when the server closes the TCP
  // connection its relay is gone, so the browser's association ends too.
  asio::awaitable<void> watch_upstream_control() {
    std::array<std::uint8_t, 256> buf;
    for (;;) {
      error_code ec;
      co_await upstream_->control.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec != asio::error::operation_aborted) {
          LOG_DEBUG(socks5_local, "SOCKS5 upstream ended the UDP association: {}",
                    ec == asio::error::eof ? std::string("connection closed") : error_from_code(ec).text());
        }
        co_return;
      }
    }
  }

  // The browser side: datagrams on the relay socket, once admitted, go out
  // DIRECT or to the upstream. A failed wait or receive ends the association.
  // A DIRECT outward socket that cannot be opened also ends it.
  asio::awaitable<void> browser_side() {
    BrowserScratch scratch;
    for (;;) {
      if (auto ec = co_await wait_readable(relay_); ec) co_return;
      check_owner();
      // At most kBurst datagrams, then the wait for readiness goes through
      // the reactor, so the thread's other connections get their turn.
      for (int burst = 0; burst < kBurst; ++burst) {
        std::uint8_t* const datagram = thread_datagram_buffer();
        udp::endpoint sender;
        error_code rec;
        const std::size_t n = relay_.receive_from(asio::buffer(datagram, kDatagramCapacity), sender, 0, rec);
        if (would_block(rec)) break;
        if (rec == asio::error::interrupted) continue;
        if (rec) co_return;
        // Everything but a DIRECT name goes out at once; a name is resolved
        // from values only (no view crosses the suspension), with the
        // payload copied out of the thread's buffer.
        auto named = forward_now(std::span<std::uint8_t>(datagram, n), sender, scratch);
        if (!named) {
          if (outward_failed_) co_return;
          continue;
        }
        const std::vector<std::uint8_t> payload(datagram + named->header_len, datagram + n);
        auto resolved = co_await resolve_destination(named->name, named->port);
        check_owner();
        if (!resolved || !resolved->address().is_v4()) continue;
        send_direct(payload, *resolved, named->name, scratch.text);
        if (outward_failed_) co_return;
      }
    }
  }

  // A DIRECT outward socket's task: it waits until the socket opens.
  asio::awaitable<void> outward_side_once_open(std::optional<udp::socket>& socket) {
    while (!socket) {
      error_code ec;
      co_await outward_opened_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    }
    co_await outward_side(&*socket);
  }

  // An outward socket: answers go back to the browser. Failures of the wait
  // other than the cancellation only pause it.
  asio::awaitable<void> outward_side(udp::socket* socket) {
    std::optional<DatagramHost> source;  // the source named in an upstream's answer
    if (upstream_) source.emplace();
    TextBuffer text{};
    std::string named;  // "name:port" of a named source
    for (;;) {
      if (auto ec = co_await wait_readable(*socket); ec) {
        if (ec == asio::error::operation_aborted) co_return;
        co_await pause_briefly();
        continue;
      }
      check_owner();
      for (int burst = 0; burst < kBurst; ++burst) {
        std::uint8_t* const payload = thread_datagram_buffer();
        const bool more = upstream_ ? relay_upstream_answer(payload, *source, text, named)
                                    : relay_direct_answer(*socket, payload, text);
        if (!more) break;
      }
    }
  }

  // A DIRECT outward socket, opened (and the egress pinned) at its first
  // use; nullptr when that fails, which ends the association.
  udp::socket* outward_socket(bool loopback) {
    std::optional<udp::socket>& slot = loopback ? loopback_egress_ : egress_;
    if (slot) return &*slot;
    if (outward_failed_) return nullptr;
    std::optional<std::string> failure;
    try {
      const udp::endpoint bind_to = loopback ? udp::endpoint(asio::ip::address_v4::loopback(), 0)
                                             : direct_exit::physical_udp_bind_addr();
      udp::socket socket = open_bound_udp_socket(relay_.get_executor(), bind_to);
      if (!loopback) {
        // Loopback destinations are never sent through the pinned socket.
        if (auto pinned = direct_exit::pin_udp_socket_to_physical(socket); !pinned) {
          LOG_WARN(socks5_local, "Cannot pin DIRECT UDP to physical interface: {}", pinned.error().text());
          outward_failed_ = true;
          return nullptr;
        }
      }
      error_code ignored;
      socket.non_blocking(true, ignored);
      slot.emplace(std::move(socket));
    } catch (const Error& e) {
      failure = e.text();
    }
    if (failure) {
      LOG_WARN(socks5_local, "Failed to bind UDP egress socket: {}", *failure);
      outward_failed_ = true;
      return nullptr;
    }
    outward_opened_.cancel();  // its task starts waiting on it
    return &*slot;
  }

  // A DIRECT datagram to a name, waiting for the name's resolution.
  struct NamedDatagram {
    std::string name;
    std::uint16_t port = 0;
    std::size_t header_len = 0;
  };

  // Admits a datagram from the browser and sends it on, unless it is a
  // DIRECT datagram to a name: that one is returned for resolution.
  std::optional<NamedDatagram> forward_now(std::span<std::uint8_t> datagram, const udp::endpoint& sender,
                                           BrowserScratch& scratch) {
    auto admitted = admit(datagram, sender, scratch);
    if (!admitted) return std::nullopt;
    const Socks5UdpHeaderView& h = admitted->header;
    if (upstream_) {
      send_to_upstream(datagram, h, admitted->host, scratch);
      return std::nullopt;
    }
    switch (h.kind) {
      case Socks5UdpHeaderView::Kind::Ipv6:
        return std::nullopt;  // the egress socket is IPv4
      case Socks5UdpHeaderView::Kind::Ipv4:
        send_direct(datagram.subspan(h.header_len), to_udp_endpoint(h.endpoint()), admitted->host, scratch.text);
        return std::nullopt;
      case Socks5UdpHeaderView::Kind::Domain:
        break;
    }
    return NamedDatagram{std::string(admitted->host), h.port, h.header_len};
  }

  // A datagram from the browser that is to be forwarded: its header and its
  // target's host text (views into the datagram and the scratch texts).
  struct Admitted {
    Socks5UdpHeaderView header;
    std::string_view host;
  };

  // nullopt when the datagram is dropped.
  std::optional<Admitted> admit(std::span<const std::uint8_t> datagram, const udp::endpoint& sender,
                                BrowserScratch& scratch) {
    if (!client_ && expected_.admits(sender)) {
      client_ = sender;
    } else if (client_ != sender) {
      if (log::enabled(log::Level::Debug, socks5_local)) {
        if (client_) {
          TextBuffer owner{};
          LOG_DEBUG(socks5_local, "Dropped SOCKS5 UDP datagram from {}: the association belongs to {}",
                    endpoint_text(sender, scratch.text), endpoint_text(*client_, owner));
        } else {
          LOG_DEBUG(socks5_local, "Dropped SOCKS5 UDP datagram from {}: not the sender named in UDP ASSOCIATE",
                    endpoint_text(sender, scratch.text));
        }
      }
      return std::nullopt;
    }
    auto h = parse_socks5_udp_header(datagram);
    if (!h || h->fragment != 0) return std::nullopt;
    const std::string_view host = scratch.target.set(*h);
    if (is_blocked(host, scratch)) {
      LOG_DEBUG(socks5_local, "[blocklist] Blocked SOCKS5 UDP datagram to {}", host);
      return std::nullopt;
    }
    return Admitted{*h, host};
  }

  bool is_blocked(std::string_view host, BrowserScratch& scratch) const {
    if (!blocklist_.domains || blocklist_.domains->empty()) return false;
    if (scratch.verdict_valid && scratch.verdict_host == host) return scratch.verdict_blocked;
    scratch.verdict_blocked = relay::dns_blocklist_is_blocked(blocklist_, host);
    scratch.verdict_host.assign(host);
    scratch.verdict_valid = true;
    return scratch.verdict_blocked;
  }

  // A datagram's payload, DIRECT to its destination.
  void send_direct(std::span<const std::uint8_t> payload, const udp::endpoint& destination, std::string_view host,
                   TextBuffer& text) {
    // Loopback destinations go out plainly, never through the pinned socket.
    udp::socket* out = outward_socket(destination.address().is_loopback());
    if (!out) return;
    error_code sec;
    out->send_to(asio::buffer(payload.data(), payload.size()), destination, 0, sec);
    if (sec) return;
    peers_.insert(destination);
    if (tracker_.has_tracker()) tracker_.record_sent_bytes(host, endpoint_text(destination, text), payload.size());
  }

  // One answer on a DIRECT outward socket back to the browser; false when
  // the socket has nothing more right now.
  bool relay_direct_answer(udp::socket& socket, std::uint8_t* payload, TextBuffer& text) {
    udp::endpoint source;
    error_code rec;
    const std::size_t n = socket.receive_from(asio::buffer(payload, kDatagramCapacity), source, 0, rec);
    if (would_block(rec)) return false;
    if (rec) return true;  // receive errors never end the association
    if (!client_) return true;
    if (!peers_.contains(source)) return true;  // only answers from where this association sent to
    const std::size_t header = udp_header_size(source);
    std::uint8_t* start = payload - header;
    write_udp_header_in_place(start, source);
    error_code sec;
    relay_.send_to(asio::buffer(start, header + n), *client_, 0, sec);
    if (sec) return true;
    if (tracker_.has_tracker()) {
      TextBuffer host{};
      tracker_.record_received_bytes(endpoint_text(source, text), address_text(source, host), n);
    }
    return true;
  }

  // A datagram from the browser to the upstream's relay.
  void send_to_upstream(std::span<std::uint8_t> datagram, const Socks5UdpHeaderView& h, std::string_view host,
                        BrowserScratch& scratch) {
    // The browser's datagram already has the upstream's format (a name
    // stays a name for the upstream to resolve): only RSV is cleared.
    datagram[0] = 0;
    datagram[1] = 0;
    error_code sec;
    upstream_->socket.send(asio::buffer(datagram.data(), datagram.size()), 0, sec);
    if (sec) return;
    if (!tracker_.has_tracker()) return;
    const std::size_t payload = datagram.size() - h.header_len;
    if (h.kind == Socks5UdpHeaderView::Kind::Domain) {
      name_and_port(host, h.port, scratch.address);
      tracker_.record_sent_bytes(host, scratch.address, payload);
    } else {
      tracker_.record_sent_bytes(host, endpoint_text(h.endpoint(), scratch.text), payload);
    }
  }

  // One answer from the upstream's relay back to the browser; false when the
  // socket has nothing more right now.
  bool relay_upstream_answer(std::uint8_t* datagram, DatagramHost& source_host, TextBuffer& text,
                             std::string& named) {
    error_code rec;
    const std::size_t n = upstream_->socket.receive(asio::buffer(datagram, kDatagramCapacity), 0, rec);
    if (would_block(rec)) return false;
    if (rec) return true;  // e.g. the relay's port unreachable: ignored
    auto h = parse_socks5_udp_header(std::span<const std::uint8_t>(datagram, n));
    if (!h || h->fragment != 0) return true;
    if (!client_) return true;
    // The accounting texts are taken before the header is overwritten.
    const bool has_tracker = tracker_.has_tracker();
    std::string_view host;
    std::string_view address;
    if (has_tracker) {
      host = source_host.set(*h);
      if (h->kind == Socks5UdpHeaderView::Kind::Domain) {
        name_and_port(host, h->port, named);
        address = named;
      } else {
        address = endpoint_text(h->endpoint(), text);
      }
    }
    // A source named by the upstream is answered as 0.0.0.0 with its port.
    const udp::endpoint source = h->kind == Socks5UdpHeaderView::Kind::Domain
                                     ? udp::endpoint(asio::ip::address_v4::any(), h->port)
                                     : to_udp_endpoint(h->endpoint());
    const std::size_t payload = n - h->header_len;
    const std::size_t header = udp_header_size(source);
    std::uint8_t* start = datagram + h->header_len - header;
    write_udp_header_in_place(start, source);
    error_code sec;
    relay_.send_to(asio::buffer(start, header + payload), *client_, 0, sec);
    if (sec) return true;
    if (has_tracker) tracker_.record_received_bytes(address, host, payload);
    return true;
  }

  tcp::socket& control_;
  udp::socket& relay_;
  traffic::ConnectionTrafficTracker& tracker_;
  const relay::DnsBlocklist blocklist_;
  const ExpectedSender expected_;
  std::thread::id owner_;

  // The browser's sending address: the sender of the association's first
  // datagram that `expected_` admits. Datagrams from any other sender are
  // dropped.
  std::optional<udp::endpoint> client_;
  // DIRECT: the outward sockets (each opened by the first datagram to its
  // side), the wake-up of their tasks, and where the browser's datagrams went.
  std::optional<udp::socket> egress_;
  std::optional<udp::socket> loopback_egress_;
  asio::steady_timer outward_opened_;
  bool outward_failed_ = false;
  PeerSet peers_;
  // Through a SOCKS5 upstream.
  UpstreamUdpAssociation* upstream_ = nullptr;
};

}  // namespace

asio::awaitable<void> direct_udp_relay_loop(tcp::socket& control, udp::socket& relay, ExpectedSender expected,
                                            relay::DnsBlocklist blocklist, traffic::ConnectionTrafficTracker& tracker) {
  UdpRelay relay_state(control, relay, std::move(expected), std::move(blocklist), tracker);
  co_await relay_state.run_direct();
}

asio::awaitable<void> socks5_udp_relay_loop(tcp::socket& control, udp::socket& relay,
                                            UpstreamUdpAssociation& upstream, ExpectedSender expected,
                                            relay::DnsBlocklist blocklist, traffic::ConnectionTrafficTracker& tracker) {
  UdpRelay relay_state(control, relay, std::move(expected), std::move(blocklist), tracker);
  co_await relay_state.run_through(upstream);
}

}  // namespace pelko::socks5_local
