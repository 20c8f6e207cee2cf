// UDP ASSOCIATE: the choice of exit, the association's sockets, the reply,
// then the relay until the browser ends the association.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/sockets.hpp"
#include "common/url.hpp"
#include "direct_exit/direct_exit.hpp"
#include "relay/log_gate.hpp"
#include "socks5_local/socks5_io.hpp"
#include "socks5_local/socks5_server.hpp"
#include "socks5_local/udp_relay.hpp"
#include "upstream/upstream.hpp"

namespace pelko::socks5_local {

namespace asio = boost::asio;
using log::target::socks5_local;

namespace {

using detail::reply_ignoring_outcome;

// A UDP socket of the association bound to `bind_to`; nullopt when it cannot
// be opened, which is logged and answered with a general failure.
asio::awaitable<std::optional<udp::socket>> open_or_refuse(tcp::socket& control, const udp_endpoint& bind_to,
                                                           std::string_view role) {
  // The failure is only recorded in the catch; logging and the reply come after it because
  // co_await cannot appear in a handler. Only Error is caught here.
  std::optional<std::string> failure;
  try {
    co_return std::optional<udp::socket>(open_bound_udp_socket(co_await asio::this_coro::executor, bind_to));
  } catch (const Error& e) {
    failure = e.text();
  }
  // After the general failure reply the caller sees nullopt and ends the association.
  LOG_WARN(socks5_local, "Failed to bind UDP {} socket: {}", role, *failure);
  co_await reply_ignoring_outcome(control, kRepGeneralFailure);
  co_return std::nullopt;
}

// The reply that opens the association; false when it could not be written.
asio::awaitable<bool> reply_success(tcp::socket& client, const udp_endpoint& relay_address) {
  // A write failure is logged and turned into false; both callers then end the association without
  // relaying.
  try {
    co_await write_socks5_reply(client, kRepSucceeded, relay_address);
    co_return true;
  } catch (const std::exception& e) {
    LOG_DEBUG(socks5_local, "SOCKS5 UDP ASSOCIATE reply not delivered: {}", failure_text(e));
  }
  co_return false;
}

std::string relay_text(const udp_endpoint& ep) { return fmt::format("{}:{}", ip_text(ep.address()), ep.port()); }

// --- The association with a SOCKS5 upstream ---------------------------------

// Opens the upstream's association (TCP connection, handshake, UDP socket
// connected to the granted relay). Throws Error with the failure's text.
asio::awaitable<UpstreamUdpAssociation> open_upstream_association(const std::string& upstream_text) {
  auto parsed = upstream::parse_upstream_url(upstream_text);
  // A URL that does not parse is rethrown as its Error.
  if (!parsed.ok()) throw parsed.error();
  const url::Url& u = parsed.value();
  const std::string host = u.host.empty() ? std::string("127.0.0.1") : url::host_for_dial(u);
  const std::uint16_t port = u.port.value_or(1080);
  std::optional<upstream::UpstreamCredentials> credentials;
  // Credentials are passed only when the URL has a non-empty username; otherwise the handshake is
  // sent without them.
  if (auto c = upstream::url_credentials(u); !c.username.empty()) credentials = std::move(c);
  const auto timeouts = upstream::upstream_timeouts();
  auto ex = co_await asio::this_coro::executor;

  // The TCP connect runs under the connect deadline; nullopt means it timed out.
  std::optional<tcp::socket> control = co_await run_with_deadline(upstream::connect_tcp_host(host, port), timeouts->connect);
  if (!control) {
    throw Error(ErrorKind::TimedOut, fmt::format("upstream SOCKS5 connect to {}:{} timed out", host, port));
  }
  boost::system::error_code ec;
  control->set_option(tcp::no_delay(true), ec);

  // The IPv4 socket is opened before the handshake and replaced further down when the granted
  // relay is IPv6.
  udp::socket socket = open_bound_udp_socket(ex, udp_endpoint(asio::ip::address_v4::any(), 0));

  const std::string tag = fmt::format("{}:{}->UDP ASSOCIATE", host, port);
  const std::string any_address = "0.0.0.0";
  std::optional<upstream::Socks5Reply> granted = co_await run_with_deadline(
      upstream::socks5_client_handshake(*control, upstream::Socks5Command::UdpAssociate, any_address, 0,
                                        std::move(credentials), tag),
      timeouts->handshake);
  if (!granted) throw Error(ErrorKind::TimedOut, "upstream SOCKS5 UDP ASSOCIATE handshake timed out");
  const upstream::Socks5Reply& reply = *granted;

  // The relay the server granted. An unspecified address (common) means the
  // server's own address, the one the TCP connection reached.
  boost::system::error_code parse_ec;
  // The granted BND.ADDR must be an IP literal; a name is rejected.
  auto relay_address = asio::ip::make_address(reply.bound_host, parse_ec);
  if (parse_ec) {
    throw Error(ErrorKind::InvalidData,
                fmt::format("upstream SOCKS5 UDP relay address is not an IP address ({})", reply.bound_host));
  }
  // An unspecified address is replaced by the peer address of the TCP connection.
  if (relay_address.is_unspecified()) {
    auto peer = control->remote_endpoint(ec);
    if (ec) throw error_from_code(ec);
    relay_address = peer.address();
  }
  if (relay_address.is_v6() && relay_address.to_v6().is_v4_mapped()) {
    relay_address = asio::ip::make_address_v4(asio::ip::v4_mapped, relay_address.to_v6());
  }
  // A granted port of 0 gives no relay to reach, so it is rejected.
  if (reply.bound_port == 0) throw Error(ErrorKind::InvalidData, "upstream SOCKS5 UDP relay port is 0");
  // An IPv6 relay needs an IPv6 socket; the move assignment closes the IPv4 one.
  if (relay_address.is_v6()) {
    socket = open_bound_udp_socket(ex, udp_endpoint(asio::ip::address_v6::any(), 0));
  }
  // Connecting makes the socket exchange datagrams only with the granted relay.
  socket.connect(udp_endpoint(relay_address, reply.bound_port), ec);
  if (ec) throw error_from_code(ec);
  // The control connection travels with the socket because the upstream keeps the association only
  // while that TCP connection stays open.
  co_return UpstreamUdpAssociation{std::move(*control), std::move(socket)};
}

asio::awaitable<void> run_direct_association(tcp::socket& control, udp::socket& relay, const udp_endpoint& relay_address,
                                             ExpectedSender expected, relay::DnsBlocklist blocklist) {
  // The outward sockets open with the first datagram to their side; without
  // a physical adapter the pinned one never could, so the request is refused
  // now (a pinning that fails later ends the association).
  if (!direct_exit::physical_adapter_snapshot()) {
    LOG_WARN(socks5_local, "Cannot pin DIRECT UDP to physical interface: Missing physical interface");
    co_await reply_ignoring_outcome(control, kRepGeneralFailure);
    co_return;
  }
  // The success reply carries the loopback relay address and port that the browser must send to.
  if (!co_await reply_success(control, relay_address)) co_return;
  LOG_INFO(socks5_local, "SOCKS5 UDP ASSOCIATE (direct) relaying on {}", relay_text(relay_address));
  // One tracker per association, held by reference by the relay loop for its whole run.
  traffic::ConnectionTrafficTracker tracker;
  co_await direct_udp_relay_loop(control, relay, std::move(expected), std::move(blocklist), tracker);
}

asio::awaitable<void> run_upstream_association(tcp::socket& control, udp::socket& relay,
                                               const udp_endpoint& relay_address, ExpectedSender expected,
                                               std::string upstream_text, relay::DnsBlocklist blocklist) {
  std::optional<UpstreamUdpAssociation> association;
  std::optional<std::string> failure;
  // As above, the catch only records the text, and the refusal is written outside it.
  try {
    association.emplace(co_await open_upstream_association(upstream_text));
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  if (failure) {
    LOG_INFO(socks5_local, "SOCKS5 upstream did not grant UDP ASSOCIATE ({}); refusing so Chromium uses proxied TCP",
             *failure);
    // REP 07 rather than a general failure, so the browser falls back to proxied TCP.
    co_await reply_ignoring_outcome(control, kRepCommandNotSupported);
    co_return;
  }
  // The success reply is sent only after the upstream granted its association, so the browser
  // never gets a relay that has nowhere to forward.
  if (!co_await reply_success(control, relay_address)) co_return;
  LOG_INFO(socks5_local, "SOCKS5 UDP ASSOCIATE (via SOCKS5 upstream) relaying on {}", relay_text(relay_address));
  traffic::ConnectionTrafficTracker tracker;
  co_await socks5_udp_relay_loop(control, relay, *association, std::move(expected), std::move(blocklist), tracker);
}

}  // namespace

UdpUpstreamKind classify_udp_upstream(const std::optional<std::string>& upstream) {
  // No upstream, or exactly "DIRECT" (case-sensitive), means Direct.
  if (!upstream || *upstream == "DIRECT") return UdpUpstreamKind::Direct;
  auto parsed = upstream::parse_upstream_url(*upstream);
  if (!parsed.ok()) return UdpUpstreamKind::Unsupported;
  // Only the exact scheme "socks5" can carry UDP; any other scheme, or a URL that does not parse,
  // is Unsupported.
  return parsed.value().scheme == "socks5" ? UdpUpstreamKind::Socks5 : UdpUpstreamKind::Unsupported;
}

asio::awaitable<void> socks5_udp_associate(tcp::socket control, ExpectedSender expected,
                                           std::optional<std::string> upstream,
                                           relay::DnsBlocklist blocklist) {
  const UdpUpstreamKind kind = classify_udp_upstream(upstream);
  // Refused before any socket is opened.
  if (kind == UdpUpstreamKind::Unsupported) {
    LOG_INFO(socks5_local,
             "SOCKS5 UDP ASSOCIATE refused: upstream ({}) cannot carry UDP without leaking; Chromium will use "
             "proxied TCP",
             relay::redact_url_for_log(upstream.value_or(std::string())));
    co_await reply_ignoring_outcome(control, kRepCommandNotSupported);
    co_return;
  }

  auto relay = co_await open_or_refuse(control, udp_endpoint(asio::ip::address_v4::loopback(), 0), "relay");
  if (!relay) co_return;
  boost::system::error_code ec;
  // The chosen port is read back because the reply must tell the browser where the relay listens.
  const udp_endpoint relay_address = relay->local_endpoint(ec);
  if (ec) {
    LOG_WARN(socks5_local, "Failed to read UDP relay addr: {}", error_from_code(ec).text());
    co_await reply_ignoring_outcome(control, kRepGeneralFailure);
    co_return;
  }

  // When kind is not Direct it is Socks5, and then `upstream` holds a value, so the dereference
  // below has one to read.
  if (kind == UdpUpstreamKind::Direct) {
    co_await run_direct_association(control, *relay, relay_address, std::move(expected), std::move(blocklist));
  } else {
    co_await run_upstream_association(control, *relay, relay_address, std::move(expected), *upstream,
                                      std::move(blocklist));
  }
}

}  // namespace pelko::socks5_local
