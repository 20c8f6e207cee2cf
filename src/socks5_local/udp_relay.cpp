// The UDP relay of one association.
//
// One owner: a UdpRelay object holds the association's state and runs its
// four tasks as member coroutines: the control-connection watch, the browser
// side (relay socket to the outward side) and one task per outward socket
// (or the upstream's TCP connection). The first task to end ends the others.
// The outward side is one of two roads (udp_relay_parts.hpp): DIRECT, whose
// sockets open when the first datagram goes their way (until then a
// socket's task waits for it to open), or through a SOCKS5 upstream.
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

#include <array>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
#include "common/text.hpp"
#include "direct_exit/direct_exit.hpp"
#include "socks5_local/endpoint_asio.hpp"
#include "socks5_local/udp_relay_parts.hpp"

namespace pelko::socks5_local {

namespace asio = boost::asio;
using boost::system::error_code;
using log::target::socks5_local;

namespace udp_parts {

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<error_code> wait_readable(udp::socket& socket) {
  error_code ec;
  co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> pause_briefly() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void name_and_port(std::string_view name, std::uint16_t port, std::string& out) {
  out.assign(name);
  out.push_back(':');
  fmt::format_to(std::back_inserter(out), "{}", port);
}

std::uint8_t* thread_datagram_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHeaderHeadroom + kDatagramCapacity);
  return buffer.get() + kHeaderHeadroom;
}

std::optional<Admitted> BrowserAdmission::admit(std::span<const std::uint8_t> datagram, const udp::endpoint& sender,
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
  // The list judges the host's one reading, and that reading is where the
  // datagram goes: a host that reads as no target (a NUL, a control byte, a
  // text some peer would read otherwise, the unspecified address) is
  // dropped, as TCP refuses it.
  const relay::JudgedHost& judged = judge(host, scratch);
  switch (judged.verdict) {
    case relay::JudgedHost::Verdict::Invalid:
      LOG_DEBUG(socks5_local, "Dropped SOCKS5 UDP datagram to port {}: invalid target host", h->port);
      return std::nullopt;
    case relay::JudgedHost::Verdict::Blocked:
      LOG_DEBUG(socks5_local, "[blocklist] Blocked SOCKS5 UDP datagram to {}", host);
      return std::nullopt;
    case relay::JudgedHost::Verdict::Admitted:
      break;
  }
  return Admitted{*h, &judged.target, scratch.judged_host};
}

const relay::JudgedHost& BrowserAdmission::judge(std::string_view host, BrowserScratch& scratch) const {
  // An allowlist still waiting for its file refuses everything until the
  // file loads, when its names take over: no judgement of it is kept.
  if (scratch.judged_valid && !blocklist_.pending && scratch.judged_host == host) return scratch.judged;
  scratch.judged = relay::judge_target_host(blocklist_, host);
  scratch.judged_host.assign(host);
  scratch.judged_valid = true;
  return scratch.judged;
}

}  // namespace udp_parts

namespace {

using namespace udp_parts;

// A DIRECT name resolution for one datagram.
constexpr std::chrono::seconds kResolveDeadline{10};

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

// One association's relay: the browser side, the road out, and the tasks.
class UdpRelay {
 public:
  UdpRelay(tcp::socket& control, udp::socket& relay, ExpectedSender expected, relay::DnsBlocklist blocklist,
           traffic::ConnectionTrafficTracker& tracker)
      : control_(control), relay_(relay), tracker_(tracker), browser_(std::move(expected), std::move(blocklist)) {
    error_code ignored;
    relay_.non_blocking(true, ignored);
  }

  asio::awaitable<void> run_direct() {
    DirectRoad& road = direct_.emplace(relay_, tracker_, owner_);
    co_await run_tasks(road.egress_task(browser_.client()), road.loopback_task(browser_.client()));
  }

  asio::awaitable<void> run_through(UpstreamUdpAssociation& upstream) {
    UpstreamRoad& road = upstream_.emplace(relay_, tracker_, owner_, upstream);
    co_await run_tasks(road.answers_task(browser_.client()), road.watch_control());
  }

 private:
  // The control watch, the browser side and two more tasks, until the first
  // of them ends; then the association's counts are flushed.
  asio::awaitable<void> run_tasks(asio::awaitable<void> third, asio::awaitable<void> fourth) {
    owner_.take();
    auto ex = co_await asio::this_coro::executor;
    auto result = co_await asio::experimental::make_parallel_group(
                      asio::co_spawn(ex, watch_control(), asio::deferred),
                      asio::co_spawn(ex, browser_side(), asio::deferred),
                      asio::co_spawn(ex, std::move(third), asio::deferred),
                      asio::co_spawn(ex, std::move(fourth), asio::deferred))
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)result;
    owner_.check();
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

  bool direct_failed() const { return direct_ && direct_->failed(); }

  // The browser side: datagrams on the relay socket, once admitted, go out
  // DIRECT or to the upstream. A failed wait or receive ends the association.
  // A DIRECT outward socket that cannot be opened also ends it.
  asio::awaitable<void> browser_side() {
    BrowserScratch scratch;
    for (;;) {
      if (auto ec = co_await wait_readable(relay_); ec) co_return;
      owner_.check();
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
          if (direct_failed()) co_return;
          continue;
        }
        const std::vector<std::uint8_t> payload(datagram + named->header_len, datagram + n);
        auto resolved = co_await resolve_destination(named->name, named->port);
        owner_.check();
        if (!resolved || !resolved->address().is_v4()) continue;
        direct_->send(payload, *resolved, named->host, scratch.text);
        if (direct_failed()) co_return;
      }
    }
  }

  // A DIRECT datagram to a name, waiting for the name's resolution.
  struct NamedDatagram {
    std::string name;  // the reading that is resolved
    std::string host;  // as the browser sent it: the statistics' key
    std::uint16_t port = 0;
    std::size_t header_len = 0;
  };

  // Admits a datagram from the browser and sends it on, unless it is a
  // DIRECT datagram to a name: that one is returned for resolution.
  std::optional<NamedDatagram> forward_now(std::span<std::uint8_t> datagram, const udp::endpoint& sender,
                                           BrowserScratch& scratch) {
    auto admitted = browser_.admit(datagram, sender, scratch);
    if (!admitted) return std::nullopt;
    const Socks5UdpHeaderView& h = admitted->header;
    const relay::TargetHost& target = *admitted->target;
    if (upstream_) {
      upstream_->send(datagram, h, target, admitted->host, scratch);
      return std::nullopt;
    }
    if (!target.address) return NamedDatagram{target.text, std::string(admitted->host), h.port, h.header_len};
    // An address, however it was spelt, goes to that address.
    if (target.address->v6) return std::nullopt;  // the egress socket is IPv4
    IpEndpoint destination;
    destination.address = *target.address;
    destination.port = h.port;
    direct_->send(datagram.subspan(h.header_len), to_udp_endpoint(destination), admitted->host, scratch.text);
    return std::nullopt;
  }

  tcp::socket& control_;
  udp::socket& relay_;
  traffic::ConnectionTrafficTracker& tracker_;
  OwnerThread owner_;
  BrowserAdmission browser_;
  // The road out: one of the two.
  std::optional<DirectRoad> direct_;
  std::optional<UpstreamRoad> upstream_;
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
