// The UDP relay of one association. Four tasks share the association's
// state on its one thread: the control-connection watch, the browser side
// (relay socket to the outward side) and one task per outward socket (or the
// upstream's TCP connection). The first task to end ends the others.
//
// Receiving waits for readiness and then reads without blocking, and every
// send is a non-blocking send that drops the datagram when the socket cannot
// take it, so no buffer is held across a suspension except the browser side's
// during a name resolution. Answers are received behind 22 bytes of headroom
// and their SOCKS5 header is written in place in front of the payload.

#include "socks5_local/udp_relay.hpp"

#include <array>
#include <chrono>
#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "direct_exit/direct_exit.hpp"
#include "socks5_local/socks5_codec.hpp"
#include "socks5_local/socks5_io.hpp"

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

void PeerSet::insert(const udp::endpoint& ep) noexcept {
  const std::uint64_t k = key(ep);
  if (k == 0 || contains(ep)) return;
  if (count_ >= kMaxEntries) {
    std::fill(slots_.begin(), slots_.end(), 0);
    count_ = 0;
  }
  std::size_t i = static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> 53) & (kSlots - 1);
  while (slots_[i] != 0) i = (i + 1) & (kSlots - 1);
  slots_[i] = k;
  ++count_;
}

bool PeerSet::contains(const udp::endpoint& ep) const noexcept {
  const std::uint64_t k = key(ep);
  if (k == 0) return false;
  std::size_t i = static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> 53) & (kSlots - 1);
  while (slots_[i] != 0) {
    if (slots_[i] == k) return true;
    i = (i + 1) & (kSlots - 1);
  }
  return false;
}

namespace {

// Datagrams taken from one socket per readiness before the others get a turn.
constexpr int kBurst = 64;
// A DIRECT name resolution for one datagram.
constexpr std::chrono::seconds kResolveDeadline{10};

// Texts of one datagram's target or source, kept in fixed buffers so that
// the common cases need no allocation.
struct TargetTexts {
  std::array<char, 64> ip{};
  std::string name;  // a name that is not valid UTF-8, made valid
  std::string_view host;

  TargetTexts() { name.reserve(1024); }

  // The host text of a parsed header: the name as sent (U+FFFD for invalid
  // bytes), or the IP address text.
  void set(const Socks5UdpHeaderView& h) {
    switch (h.kind) {
      case Socks5UdpHeaderView::Kind::Domain:
        if (text::is_valid_utf8(h.name)) {
          name.assign(h.name);
        } else {
          name = text::utf8_lossy(h.name);
        }
        host = name;
        break;
      case Socks5UdpHeaderView::Kind::Ipv4:
        host = std::string_view(ip.data(), format_ipv4({h.address[0], h.address[1], h.address[2], h.address[3]},
                                                       ip.data()));
        break;
      case Socks5UdpHeaderView::Kind::Ipv6:
        host = std::string_view(ip.data(), format_ipv6(h.address, ip.data()));
        break;
    }
  }
};

// "a.b.c.d:port" or "[v6]:port" into `out` (room for 64 bytes).
std::string_view endpoint_text(const udp::endpoint& ep, std::array<char, 64>& out) {
  std::size_t n = 0;
  if (ep.address().is_v4()) {
    n = format_ipv4(ep.address().to_v4().to_bytes(), out.data());
  } else {
    out[n++] = '[';
    n += format_ipv6(ep.address().to_v6().to_bytes(), out.data() + n);
    out[n++] = ']';
  }
  auto r = fmt::format_to_n(out.data() + n, out.size() - n, ":{}", ep.port());
  return std::string_view(out.data(), n + r.size);
}

std::string_view address_only_text(const udp::endpoint& ep, std::array<char, 64>& out) {
  if (ep.address().is_v4()) return std::string_view(out.data(), format_ipv4(ep.address().to_v4().to_bytes(), out.data()));
  return std::string_view(out.data(), format_ipv6(ep.address().to_v6().to_bytes(), out.data()));
}

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

struct RelayState {
  tcp::socket* control = nullptr;
  udp::socket* relay = nullptr;
  traffic::ConnectionTrafficTracker* tracker = nullptr;
  proxy_server::DnsBlocklist blocklist;

  // The browser's sending address: the sender of the association's first
  // datagram. Datagrams from any other sender are dropped.
  std::optional<udp::endpoint> client;

  std::vector<std::uint8_t> client_buf = std::vector<std::uint8_t>(kDatagramCapacity);
  std::vector<std::uint8_t> outward_buf = std::vector<std::uint8_t>(kHeaderHeadroom + kDatagramCapacity);
  TargetTexts target;   // of the browser side's current datagram
  TargetTexts source;   // of the outward side's current datagram
  std::array<char, 64> scratch{};

  // The last blocklist verdict (the list never changes while the worker runs).
  std::string verdict_host;
  bool verdict_valid = false;
  bool verdict_blocked = false;

  // DIRECT
  udp::socket* egress = nullptr;
  udp::socket* loopback_egress = nullptr;
  PeerSet peers;

  // SOCKS5 upstream
  UpstreamUdpAssociation* upstream = nullptr;

  RelayState() { verdict_host.reserve(1024); }
};

bool is_blocked(RelayState& s, std::string_view host) {
  if (!s.blocklist.domains || s.blocklist.domains->empty()) return false;
  if (s.verdict_valid && s.verdict_host == host) return s.verdict_blocked;
  s.verdict_blocked = proxy_server::dns_blocklist_is_blocked(s.blocklist, host);
  s.verdict_host.assign(host);
  s.verdict_valid = true;
  return s.verdict_blocked;
}

// The header of a datagram from the browser when it is to be forwarded;
// nullopt when it is dropped. Sets s.target.
std::optional<Socks5UdpHeaderView> take_client_datagram(RelayState& s, std::size_t n, const udp::endpoint& sender) {
  if (!s.client) {
    s.client = sender;
  } else if (*s.client != sender) {
    if (log::enabled(log::Level::Debug, socks5_local)) {
      std::array<char, 64> from{}, owner{};
      LOG_DEBUG(socks5_local, "Dropped SOCKS5 UDP datagram from {}: the association belongs to {}",
                endpoint_text(sender, from), endpoint_text(*s.client, owner));
    }
    return std::nullopt;
  }
  auto h = parse_socks5_udp_header_view(std::span<const std::uint8_t>(s.client_buf.data(), n));
  if (!h || h->fragment != 0) return std::nullopt;
  s.target.set(*h);
  if (is_blocked(s, s.target.host)) {
    LOG_DEBUG(socks5_local, "[blocklist] Blocked SOCKS5 UDP datagram to {}", s.target.host);
    return std::nullopt;
  }
  return h;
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

// The control connection: whatever the browser sends is discarded; its end
// or failure ends the association.
asio::awaitable<void> watch_control(RelayState* s) {
  std::array<std::uint8_t, 256> buf;
  for (;;) {
    error_code ec;
    co_await s->control->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// The upstream's end of the association: when the server closes the TCP
// connection its relay is gone, so the browser's association ends too.
asio::awaitable<void> watch_upstream_control(RelayState* s) {
  std::array<std::uint8_t, 256> buf;
  for (;;) {
    error_code ec;
    co_await s->upstream->control.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        LOG_DEBUG(socks5_local, "SOCKS5 upstream ended the UDP association: {}",
                  ec == asio::error::eof ? std::string("connection closed") : detail::to_error(ec).text());
      }
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------
// DIRECT

asio::awaitable<void> resolve_first(std::string host, std::uint16_t port, std::optional<udp::endpoint>* out) {
  auto addresses = co_await direct_exit::resolve_direct(std::move(host), port);
  if (!addresses.empty()) *out = udp::endpoint(addresses.front().address(), addresses.front().port());
}

// The destination of a datagram to a name; nullopt when it does not resolve.
asio::awaitable<std::optional<udp::endpoint>> resolve_destination(std::string_view host, std::uint16_t port) {
  if (text::iequals_ascii(host, "localhost")) co_return udp::endpoint(asio::ip::address_v4::loopback(), port);
  std::optional<udp::endpoint> out;
  try {
    if (!co_await detail::run_with_deadline(resolve_first(std::string(host), port, &out), kResolveDeadline)) {
      co_return std::nullopt;
    }
  } catch (const Error& e) {
    LOG_DEBUG(socks5_local, "SOCKS5 UDP datagram to {} dropped: {}", host, e.text());
    co_return std::nullopt;
  } catch (const std::exception& e) {
    // Only this datagram is lost; a cancellation ends the task at its next wait.
    LOG_DEBUG(socks5_local, "SOCKS5 UDP datagram to {} dropped: {}", host, e.what());
    co_return std::nullopt;
  }
  co_return out;
}

// A datagram from the browser, DIRECT to its destination.
void send_direct(RelayState& s, std::size_t n, const Socks5UdpHeaderView& h, const udp::endpoint& destination) {
  // Loopback destinations go out plainly, never through the pinned socket.
  udp::socket& out = destination.address().is_loopback() ? *s.loopback_egress : *s.egress;
  const std::size_t payload = n - h.header_len;
  error_code sec;
  out.send_to(asio::buffer(s.client_buf.data() + h.header_len, payload), destination, 0, sec);
  if (sec) return;
  s.peers.insert(destination);
  if (s.tracker->has_tracker()) {
    s.tracker->record_sent_bytes(s.target.host, endpoint_text(destination, s.scratch), payload);
  }
}

// One answer on a DIRECT outward socket back to the browser; false when the
// socket has nothing more right now.
bool relay_direct_answer(RelayState& s, udp::socket& socket) {
  udp::endpoint source;
  error_code rec;
  std::uint8_t* payload = s.outward_buf.data() + kHeaderHeadroom;
  const std::size_t n = socket.receive_from(asio::buffer(payload, kDatagramCapacity), source, 0, rec);
  if (would_block(rec)) return false;
  if (rec) return true;  // receive errors never end the association
  if (!s.client) return true;
  if (!s.peers.contains(source)) return true;  // only answers from where this association sent to
  const std::size_t header = udp_header_size(source);
  std::uint8_t* start = payload - header;
  write_udp_header_in_place(start, source);
  error_code sec;
  s.relay->send_to(asio::buffer(start, header + n), *s.client, 0, sec);
  if (sec) return true;
  if (s.tracker->has_tracker()) {
    std::array<char, 64> host{};
    s.tracker->record_received_bytes(endpoint_text(source, s.scratch), address_only_text(source, host), n);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Through a SOCKS5 upstream

// A datagram from the browser to the upstream's relay.
void send_to_upstream(RelayState& s, std::size_t n, const Socks5UdpHeaderView& h) {
  // The browser's datagram already has the upstream's format (a name
  // stays a name for the upstream to resolve): only RSV is cleared.
  s.client_buf[0] = 0;
  s.client_buf[1] = 0;
  error_code sec;
  s.upstream->socket.send(asio::buffer(s.client_buf.data(), n), 0, sec);
  if (sec) return;
  if (s.tracker->has_tracker()) {
    std::string address;
    if (h.kind == Socks5UdpHeaderView::Kind::Domain) {
      address.reserve(s.target.host.size() + 6);
      address.append(s.target.host);
      address.push_back(':');
      address.append(std::to_string(h.port));
    } else {
      address.assign(endpoint_text(h.endpoint(), s.scratch));
    }
    s.tracker->record_sent_bytes(s.target.host, address, n - h.header_len);
  }
}

// One answer from the upstream's relay back to the browser; false when the
// socket has nothing more right now.
bool relay_upstream_answer(RelayState& s) {
  error_code rec;
  std::uint8_t* datagram = s.outward_buf.data() + kHeaderHeadroom;
  const std::size_t n = s.upstream->socket.receive(asio::buffer(datagram, kDatagramCapacity), 0, rec);
  if (would_block(rec)) return false;
  if (rec) return true;  // e.g. the relay's port unreachable: ignored
  auto h = parse_socks5_udp_header_view(std::span<const std::uint8_t>(datagram, n));
  if (!h || h->fragment != 0) return true;
  if (!s.client) return true;
  const bool has_tracker = s.tracker->has_tracker();
  // The accounting texts are taken before the header is overwritten.
  std::string_view address_text;
  if (has_tracker) {
    s.source.set(*h);
    if (h->kind == Socks5UdpHeaderView::Kind::Domain) {
      auto r = fmt::format_to_n(s.scratch.data(), s.scratch.size(), ":{}", h->port);
      s.source.name.append(s.scratch.data(), r.size);
      address_text = s.source.name;
      s.source.host = std::string_view(s.source.name).substr(0, s.source.name.size() - r.size);
    } else {
      address_text = endpoint_text(h->endpoint(), s.scratch);
    }
  }
  // A source named by the upstream is answered as 0.0.0.0 with its port.
  const udp::endpoint source = h->kind == Socks5UdpHeaderView::Kind::Domain
                                   ? udp::endpoint(asio::ip::address_v4::any(), h->port)
                                   : h->endpoint();
  const std::size_t payload = n - h->header_len;
  const std::size_t header = udp_header_size(source);
  std::uint8_t* start = datagram + h->header_len - header;
  write_udp_header_in_place(start, source);
  error_code sec;
  s.relay->send_to(asio::buffer(start, header + payload), *s.client, 0, sec);
  if (sec) return true;
  if (has_tracker) s.tracker->record_received_bytes(address_text, s.source.host, payload);
  return true;
}

// ---------------------------------------------------------------------------
// The tasks, DIRECT or through the upstream

// The browser side: datagrams on the relay socket, once admitted, go out
// DIRECT or to the upstream. A failed wait or receive ends the association.
asio::awaitable<void> browser_side(RelayState* s) {
  for (;;) {
    if (auto ec = co_await wait_readable(*s->relay); ec) co_return;
    for (int burst = 0; burst < kBurst; ++burst) {
      udp::endpoint sender;
      error_code rec;
      const std::size_t n = s->relay->receive_from(asio::buffer(s->client_buf), sender, 0, rec);
      if (would_block(rec)) break;
      if (rec == asio::error::interrupted) continue;
      if (rec) co_return;
      auto h = take_client_datagram(*s, n, sender);
      if (!h) continue;
      if (s->upstream) {
        send_to_upstream(*s, n, *h);
        continue;
      }
      udp::endpoint destination;
      if (h->kind == Socks5UdpHeaderView::Kind::Ipv4) {
        destination = h->endpoint();
      } else if (h->kind == Socks5UdpHeaderView::Kind::Ipv6) {
        continue;  // the egress socket is IPv4
      } else {
        // The only suspension while the buffer holds a datagram.
        auto resolved = co_await resolve_destination(s->target.host, h->port);
        if (!resolved || !resolved->address().is_v4()) continue;
        destination = *resolved;
      }
      send_direct(*s, n, *h, destination);
    }
  }
}

// An outward socket: answers go back to the browser. Failures of the wait
// other than the cancellation only pause it.
asio::awaitable<void> outward_side(RelayState* s, udp::socket* socket) {
  for (;;) {
    if (auto ec = co_await wait_readable(*socket); ec) {
      if (ec == asio::error::operation_aborted) co_return;
      co_await pause_briefly();
      continue;
    }
    for (int burst = 0; burst < kBurst; ++burst) {
      if (!(s->upstream ? relay_upstream_answer(*s) : relay_direct_answer(*s, *socket))) break;
    }
  }
}

std::unique_ptr<RelayState> make_relay_state(tcp::socket& control, udp::socket& relay,
                                             proxy_server::DnsBlocklist blocklist,
                                             traffic::ConnectionTrafficTracker& tracker) {
  auto state = std::make_unique<RelayState>();
  state->control = &control;
  state->relay = &relay;
  state->tracker = &tracker;
  state->blocklist = std::move(blocklist);
  error_code ignored;
  relay.non_blocking(true, ignored);
  return state;
}

// The control watch, the browser side and two more tasks, until the first
// of them ends; then the association's counts are flushed.
asio::awaitable<void> run_relay_tasks(RelayState* s, asio::awaitable<void> third, asio::awaitable<void> fourth) {
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, watch_control(s), asio::deferred),
                    asio::co_spawn(ex, browser_side(s), asio::deferred),
                    asio::co_spawn(ex, std::move(third), asio::deferred),
                    asio::co_spawn(ex, std::move(fourth), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)result;
  s->tracker->flush_connection_traffic();
}

}  // namespace

asio::awaitable<void> direct_udp_relay_loop(tcp::socket& control, udp::socket& relay, udp::socket& egress,
                                            udp::socket& loopback_egress, proxy_server::DnsBlocklist blocklist,
                                            traffic::ConnectionTrafficTracker& tracker) {
  auto state = make_relay_state(control, relay, std::move(blocklist), tracker);
  RelayState* s = state.get();
  s->egress = &egress;
  s->loopback_egress = &loopback_egress;
  error_code ignored;
  egress.non_blocking(true, ignored);
  loopback_egress.non_blocking(true, ignored);
  co_await run_relay_tasks(s, outward_side(s, &egress), outward_side(s, &loopback_egress));
}

asio::awaitable<void> socks5_udp_relay_loop(tcp::socket& control, udp::socket& relay,
                                            UpstreamUdpAssociation& upstream, proxy_server::DnsBlocklist blocklist,
                                            traffic::ConnectionTrafficTracker& tracker) {
  auto state = make_relay_state(control, relay, std::move(blocklist), tracker);
  RelayState* s = state.get();
  s->upstream = &upstream;
  error_code ignored;
  upstream.socket.non_blocking(true, ignored);
  co_await run_relay_tasks(s, outward_side(s, &upstream.socket), watch_upstream_control(s));
}

}  // namespace pelko::socks5_local
