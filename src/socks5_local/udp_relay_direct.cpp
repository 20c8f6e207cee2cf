// The DIRECT road of a UDP association: datagrams leave through the egress
// socket pinned to the physical adapter, or through an unpinned loopback
// socket for 127.0.0.0/8 destinations; each socket is opened when the first
// datagram goes its way, and only answers from where the association sent to
// reach the browser. Every send is a non-blocking send that drops the
// datagram when the socket cannot take it; answers are received behind the
// headroom of the thread's buffer and their SOCKS5 header is written in
// place in front of the payload.

#include <exception>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/sockets.hpp"
#include "direct_exit/direct_exit.hpp"
#include "socks5_local/endpoint_asio.hpp"
#include "socks5_local/udp_relay_parts.hpp"

namespace pelko::socks5_local::udp_parts {

namespace asio = boost::asio;
using boost::system::error_code;
using log::target::socks5_local;

DirectRoad::DirectRoad(udp::socket& relay, traffic::ConnectionTrafficTracker& tracker, const OwnerThread& owner)
    : relay_(relay),
      tracker_(tracker),
      owner_(owner),
      opened_(relay.get_executor(), asio::steady_timer::time_point::max()) {}

asio::awaitable<void> DirectRoad::socket_task(std::optional<udp::socket>& socket,
                                              const std::optional<udp::endpoint>& client) {
  while (!socket) {
    error_code ec;
    co_await opened_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
  udp::socket& open = *socket;
  TextBuffer text{};
  co_await relay_answers(open, owner_,
                         [&](std::uint8_t* payload) { return relay_answer(open, payload, text, client); });
}

// The socket of one side, opened (and the egress pinned) at its first use;
// nullptr when that fails, which ends the association.
udp::socket* DirectRoad::outward_socket(bool loopback) {
  std::optional<udp::socket>& slot = loopback ? loopback_egress_ : egress_;
  if (slot) return &*slot;
  if (failed_) return nullptr;
  std::optional<std::string> failure;
  try {
    const udp::endpoint bind_to = loopback ? udp::endpoint(asio::ip::address_v4::loopback(), 0)
                                           : direct_exit::physical_udp_bind_addr();
    udp::socket socket = open_bound_udp_socket(relay_.get_executor(), bind_to);
    if (!loopback) {
      // Loopback destinations are never sent through the pinned socket.
      if (auto pinned = direct_exit::pin_udp_socket_to_physical(socket); !pinned) {
        LOG_WARN(socks5_local, "Cannot pin DIRECT UDP to physical interface: {}", pinned.error().text());
        failed_ = true;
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
    failed_ = true;
    return nullptr;
  }
  opened_.cancel();  // its task starts waiting on it
  return &*slot;
}

void DirectRoad::send(std::span<const std::uint8_t> payload, const udp::endpoint& destination, std::string_view host,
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

bool DirectRoad::relay_answer(udp::socket& socket, std::uint8_t* payload, TextBuffer& text,
                              const std::optional<udp::endpoint>& client) {
  udp::endpoint source;
  error_code rec;
  const std::size_t n = socket.receive_from(asio::buffer(payload, kDatagramCapacity), source, 0, rec);
  if (would_block(rec)) return false;
  if (rec) return true;  // receive errors never end the association
  if (!client) return true;
  if (!peers_.contains(source)) return true;  // only answers from where this association sent to
  const std::size_t header = udp_header_size(source);
  std::uint8_t* start = payload - header;
  write_udp_header_in_place(start, source);
  error_code sec;
  relay_.send_to(asio::buffer(start, header + n), *client, 0, sec);
  if (sec) return true;
  if (tracker_.has_tracker()) {
    TextBuffer host{};
    tracker_.record_received_bytes(endpoint_text(source, text), address_text(source, host), n);
  }
  return true;
}

}  // namespace pelko::socks5_local::udp_parts
