// The road of a UDP association through a SOCKS5 upstream: the browser's
// datagrams already have the upstream's format and go to the relay the
// server granted, their target named as the list read it; its answers come
// back with their SOCKS5 header rewritten in place for the browser.

#include <array>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "socks5_local/endpoint_asio.hpp"
#include "socks5_local/udp_relay_parts.hpp"

namespace pelko::socks5_local::udp_parts {

namespace asio = boost::asio;
using boost::system::error_code;
using log::target::socks5_local;

UpstreamRoad::UpstreamRoad(udp::socket& relay, traffic::ConnectionTrafficTracker& tracker, const OwnerThread& owner,
                           UpstreamUdpAssociation& upstream)
    : relay_(relay), tracker_(tracker), owner_(owner), upstream_(upstream) {
  error_code ignored;
  upstream.socket.non_blocking(true, ignored);
}

asio::awaitable<void> UpstreamRoad::watch_control() {
  std::array<std::uint8_t, 256> buf;
  for (;;) {
    error_code ec;
    co_await upstream_.control.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        LOG_DEBUG(socks5_local, "SOCKS5 upstream ended the UDP association: {}",
                  ec == asio::error::eof ? std::string("connection closed") : error_from_code(ec).text());
      }
      co_return;
    }
  }
}

asio::awaitable<void> UpstreamRoad::answers_task(const std::optional<udp::endpoint>& client) {
  DatagramHost source;  // the source named in an answer
  TextBuffer text{};
  std::string named;  // "name:port" of a named source
  co_await relay_answers(upstream_.socket, owner_, [&](std::uint8_t* datagram) {
    return relay_answer(datagram, source, text, named, client);
  });
}

void UpstreamRoad::send(std::span<std::uint8_t> datagram, const Socks5UdpHeaderView& h,
                        const relay::TargetHost& target, std::string_view host, BrowserScratch& scratch) {
  std::uint8_t* const payload = datagram.data() + h.header_len;
  const std::size_t payload_size = datagram.size() - h.header_len;
  std::uint8_t* start = datagram.data();
  IpEndpoint destination;
  if (target.address) {
    // An address goes as its address field, however the browser spelt it.
    destination.address = *target.address;
    destination.port = h.port;
    start = payload - udp_header_size(destination);
    write_udp_header_in_place(start, destination);
  } else if (h.kind == Socks5UdpHeaderView::Kind::Domain && h.name == target.text) {
    // The name as the browser sent it: only RSV is cleared.
    datagram[0] = 0;
    datagram[1] = 0;
  } else {
    // The name in the form the list read it. The thread's buffer has
    // kHeaderHeadroom bytes in front of the datagram.
    const std::size_t size = udp_name_header_size(target.text);
    if (target.text.size() > 255 || size > h.header_len + kHeaderHeadroom) return;
    start = payload - size;
    write_udp_name_header_in_place(start, target.text, h.port);
  }
  error_code sec;
  upstream_.socket.send(asio::buffer(start, static_cast<std::size_t>(payload - start) + payload_size), 0, sec);
  if (sec) return;
  if (!tracker_.has_tracker()) return;
  // Counted under the host as the browser sent it, as a SOCKS5 CONNECT is;
  // the address text is where the datagram went, so that answers from there
  // count under the same host.
  if (target.address) {
    tracker_.record_sent_bytes(host, endpoint_text(destination, scratch.text), payload_size);
  } else {
    name_and_port(target.text, h.port, scratch.address);
    tracker_.record_sent_bytes(host, scratch.address, payload_size);
  }
}

// One answer from the upstream's relay back to the browser; false when the
// socket has nothing more right now.
bool UpstreamRoad::relay_answer(std::uint8_t* datagram, DatagramHost& source_host, TextBuffer& text,
                                std::string& named, const std::optional<udp::endpoint>& client) {
  error_code rec;
  const std::size_t n = upstream_.socket.receive(asio::buffer(datagram, kDatagramCapacity), 0, rec);
  if (would_block(rec)) return false;
  if (rec) return true;  // e.g. the relay's port unreachable: ignored
  auto h = parse_socks5_udp_header(std::span<const std::uint8_t>(datagram, n));
  if (!h || h->fragment != 0) return true;
  if (!client) return true;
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
  relay_.send_to(asio::buffer(start, header + payload), *client, 0, sec);
  if (sec) return true;
  if (has_tracker) tracker_.record_received_bytes(address, host, payload);
  return true;
}

}  // namespace pelko::socks5_local::udp_parts
