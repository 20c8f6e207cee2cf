// The DIRECT TCP connect: back-off check, loopback shortcut, resolution and
// one pinned, bound attempt per address under the overall deadline.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/sockets.hpp"
#include "common/text.hpp"
#include "direct_exit/addresses.hpp"
#include "direct_exit/backoff.hpp"
#include "direct_exit/direct_exit.hpp"
#include "direct_exit/net_util.hpp"

namespace pelko::direct_exit {

namespace asio = boost::asio;

namespace detail {

bool is_reset_after_connect(int err) noexcept { return err == ECONNRESET || err == EPIPE; }

asio::ip::address_v4 to_address(const Ipv4& ip) { return asio::ip::address_v4(ip); }

Ipv4 to_ipv4(const asio::ip::address_v4& a) { return a.to_bytes(); }

namespace {

asio::awaitable<void> connect_or_throw(tcp::socket& socket, tcp::endpoint target) {
  boost::system::error_code ec;
  co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && !is_reset_after_connect(ec.value())) throw error_from_code(ec);
}

}  // namespace

asio::awaitable<bool> connect_within(tcp::socket& socket, tcp::endpoint target,
                                     std::optional<std::chrono::milliseconds> deadline) {
  if (!deadline) {
    co_await connect_or_throw(socket, target);
    co_return true;
  }
  co_return co_await run_with_deadline(connect_or_throw(socket, target), *deadline);
}

}  // namespace detail

namespace {

using detail::tcp;
using detail::udp;

void set_no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// One attempt at one IPv4 address. Loopback addresses are dialled plainly:
// a socket pinned to another interface could not reach them.
asio::awaitable<tcp::socket> connect_one(tcp::endpoint target, const std::optional<PhysicalAdapter>& adapter,
                                         std::chrono::milliseconds timeout) {
  auto exec = co_await asio::this_coro::executor;
  auto socket = open_socket<tcp::socket>(exec, tcp::v4());
  if (!target.address().is_loopback()) {
    if (!adapter) throw Error(ErrorKind::AddrNotAvailable, "No physical network adapter is available for DIRECT traffic");
    std::move(pin_socket_to_interface(socket.native_handle(), adapter->if_index, "TCP")).take();
    boost::system::error_code ec;
    socket.bind(tcp::endpoint(detail::to_address(adapter->ipv4), 0), ec);
    if (ec) throw error_from_code(ec);
  }
  if (!co_await detail::connect_within(socket, target, timeout)) {
    throw Error(ErrorKind::TimedOut, "DIRECT connect timed out");
  }
  set_no_delay(socket);
  co_return socket;
}

// The address of a loopback target (an IPv4 or IPv6 loopback literal, or
// "localhost"): dialled plainly, without resolution, pinning or binding.
std::optional<tcp::endpoint> loopback_target(const std::string& host, std::uint16_t port) {
  if (auto v4 = parse_ipv4_literal(host); v4 && is_loopback_ipv4(*v4)) {
    return tcp::endpoint(detail::to_address(*v4), port);
  }
  if (auto v6 = parse_ipv6_literal(host); v6 && asio::ip::address_v6(*v6).is_loopback()) {
    return tcp::endpoint(asio::ip::address_v6::loopback(), port);
  }
  if (text::iequals_ascii(host, "localhost")) return tcp::endpoint(asio::ip::address_v4::loopback(), port);
  return std::nullopt;
}

[[noreturn]] void throw_errno(int err) {
  throw error_from_code(boost::system::error_code(err, boost::system::system_category()));
}

// True when the connect of a non-blocking socket has finished; throws its
// failure. A target that reset the connection right after accepting it was
// reached: the socket is handed on and its reading side ends at once.
bool connect_finished(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0 && !detail::is_reset_after_connect(err)) throw_errno(err);
  return true;
}

asio::awaitable<void> wait_connected(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) throw error_from_code(ec);
    if (connect_finished(socket.native_handle())) co_return;
  }
}

// A loopback connect. The kernel has usually finished the handshake with a
// local listener when connect() returns, so the outcome is checked at once;
// only a connect still in progress is waited for, under the deadline.
// Nothing when the deadline came first.
asio::awaitable<std::optional<tcp::socket>> connect_loopback(tcp::endpoint target,
                                                              std::chrono::milliseconds deadline) {
  auto socket = open_socket<tcp::socket>(co_await asio::this_coro::executor, target.protocol());
  const int fd = socket.native_handle();
  if (::connect(fd, target.data(), static_cast<socklen_t>(target.size())) == 0) co_return std::move(socket);
  if (errno != EINPROGRESS && errno != EINTR) throw_errno(errno);
  if (connect_finished(fd)) co_return std::move(socket);
  if (!co_await run_with_deadline(wait_connected(socket), deadline)) co_return std::nullopt;
  co_return std::move(socket);
}

// Everything after the back-off check for a target that is not loopback,
// under the caller's overall deadline.
asio::awaitable<tcp::socket> connect_procedure(std::string host, std::uint16_t port,
                                               std::shared_ptr<const DirectExitSettings> s) {
  auto addresses = co_await resolve_direct(host, port);
  auto adapter = physical_adapter_snapshot();
  if (!adapter) {
    bool any_loopback = false;
    for (const auto& a : addresses) any_loopback = any_loopback || a.address().is_loopback();
    if (!any_loopback) {
      throw Error(ErrorKind::AddrNotAvailable, "No physical network adapter is available for DIRECT traffic");
    }
  }

  std::optional<Error> last_error;
  // An attempt that failed for want of this process's own descriptors or
  // memory: the host was not really tried, and that is what the dial says.
  std::optional<Error> shortage;
  for (const auto& target : addresses) {
    if (target.address().is_v6()) {
      if (is_fake_ipv6(target.address().to_v6().to_bytes())) continue;
      last_error = Error(ErrorKind::AddrNotAvailable, "DIRECT IPv6 requires a physical IPv6 route");
      continue;
    }
    if (is_fake_ipv4(detail::to_ipv4(target.address().to_v4()))) continue;
    std::optional<tcp::socket> connected;
    try {
      connected.emplace(co_await connect_one(target, adapter, s->timeouts.connect_attempt));
    } catch (const Error& e) {
      last_error = e;
      if (!shortage && is_local_resource_error(e)) shortage = e;
    }
    if (connected) co_return std::move(*connected);
  }
  if (shortage) throw *shortage;
  if (last_error) throw *last_error;
  throw Error(ErrorKind::AddrNotAvailable, fmt::format("direct connect to {}:{} had no usable address", host, port));
}

}  // namespace

asio::awaitable<tcp::socket> connect_direct_tcp(std::string host, std::uint16_t port) {
  if (auto remaining = direct_dial_backoff_remaining(host)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*remaining).count();
    throw Error(ErrorKind::Other,
                fmt::format("skipping direct dial to {}: backing off ~{}s after repeated connect failures", host,
                            secs < 1 ? 1 : secs));
  }
  auto s = settings();
  std::optional<tcp::socket> socket;
  std::optional<Error> failure;
  try {
    if (auto loopback = loopback_target(host, port)) {
      socket = co_await connect_loopback(*loopback, s->timeouts.connect_total);
    } else {
      socket = co_await run_with_deadline(connect_procedure(host, port, s), s->timeouts.connect_total);
    }
  } catch (const Error& e) {
    failure = e;
  } catch (const boost::system::system_error& e) {
    failure = error_from_code(e.code());
  }

  // A caller that gave up on this connect learns nothing from it.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (failure) {
    // The worker's own shortage (descriptors, memory) fails this dial only:
    // it says nothing of the host.
    if (!is_local_resource_error(*failure)) record_direct_dial_failure(host);
    throw *failure;
  }
  if (!socket) {
    record_direct_dial_failure(host);
    throw Error(ErrorKind::Other,
                fmt::format("direct connect to {}:{} timed out after {}s", host, port,
                            std::chrono::duration_cast<std::chrono::seconds>(s->timeouts.connect_total).count()));
  }
  set_no_delay(*socket);
  clear_direct_dial_failure(host);
  co_return std::move(*socket);
}

udp::endpoint physical_udp_bind_addr() {
  auto adapter = physical_adapter_snapshot();
  if (!adapter) return udp::endpoint(asio::ip::address_v4::any(), 0);
  return udp::endpoint(detail::to_address(adapter->ipv4), 0);
}

Result<void> pin_udp_socket_to_physical(udp::socket& socket) {
  auto adapter = physical_adapter_snapshot();
  if (!adapter) return Error(ErrorKind::AddrNotAvailable, "Missing physical interface");
  return pin_socket_to_interface(socket.native_handle(), adapter->if_index, "UDP");
}

}  // namespace pelko::direct_exit
