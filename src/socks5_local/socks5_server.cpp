// The SOCKS5 greeting and request, the dispatch, and CONNECT.

#include "socks5_local/socks5_server.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/ip_address.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "relay/log_gate.hpp"
#include "relay/tunnel.hpp"
#include "socks5_local/socks5_codec.hpp"
#include "socks5_local/socks5_io.hpp"
#include "traffic/traffic_tracker.hpp"
#include "upstream/upstream.hpp"

namespace pelko::socks5_local {

namespace asio = boost::asio;
using log::target::socks5_local;

namespace {

const udp_endpoint kUnboundAddress(asio::ip::address_v4::any(), 0);

using detail::reply_ignoring_outcome;

// Two lowercase hex digits after "0x", e.g. 7 gives "0x07"; used for command, address type and REP
// values in logs.
std::string hex_byte(std::uint8_t b) { return fmt::format("0x{:02x}", b); }

// A target as the logs write an endpoint: an address in its one text form,
// IPv6 in brackets ("[fd00:66::30]:8000"); a name as it is.
std::string target_text(std::string_view host, std::uint16_t port) {
  // A host that parses as an IP goes through endpoint_text so IPv6 gets brackets, e.g.
  // "fd00:66::30" with port 8000 gives "[fd00:66::30]:8000"; scope 0 adds no "%n". A name falls
  // through to plain host:port.
  if (auto address = IpAddress::parse(host)) {
    TextBuffer buf;
    return std::string(endpoint_text(IpEndpoint{*address, port, 0}, buf));
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace

// Any write failure is caught and only logged, so a refusal path can co_return right after this
// call without handling an exception.
asio::awaitable<void> detail::reply_ignoring_outcome(tcp::socket& client, std::uint8_t rep) {
  try {
    co_await write_socks5_reply(client, rep, kUnboundAddress);
  } catch (const std::exception& e) {
    LOG_DEBUG(socks5_local, "SOCKS5 reply {} not delivered: {}", hex_byte(rep), failure_text(e));
  }
}

asio::awaitable<void> negotiate_socks5_method(tcp::socket& client, std::vector<std::uint8_t>& pending) {
  co_await detail::read_at_least(client, pending, 2);
  // The version is checked after only two bytes, so input that is not SOCKS5 fails before any
  // method list is awaited.
  if (pending[0] != 0x05) throw Error(ErrorKind::InvalidData, "not a SOCKS5 greeting");
  // NMETHODS may be 0 to 255; with 0 nothing more is read, no_auth stays false and the greeting is
  // refused.
  const std::size_t count = pending[1];
  co_await detail::read_at_least(client, pending, 2 + count);
  bool no_auth = false;
  for (std::size_t i = 0; i < count; ++i) no_auth = no_auth || pending[2 + i] == 0x00;
  // Only the greeting is erased; a request sent right behind it stays at the front of `pending`
  // for read_socks5_request.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(2 + count));
  if (no_auth) {
    static constexpr std::uint8_t kChosen[2] = {0x05, 0x00};
    co_await detail::write_all(client, kChosen, 2);
    co_return;
  }
  // The refusal 05 FF is sent best effort; the throw below always follows, so the caller ends the
  // connection whether or not it arrived.
  static constexpr std::uint8_t kNone[2] = {0x05, 0xFF};
  try {
    co_await detail::write_all(client, kNone, 2);
  } catch (const std::exception& e) {
    LOG_DEBUG(socks5_local, "SOCKS5 method refusal not delivered: {}", failure_text(e));
  }
  throw Error(ErrorKind::InvalidData, "no no-auth method offered");
}

asio::awaitable<Socks5Request> read_socks5_request(tcp::socket& client, std::vector<std::uint8_t>& pending) {
  // VER, CMD, RSV and ATYP; the RSV byte at index 2 is not examined.
  co_await detail::read_at_least(client, pending, 4);
  if (pending[0] != 0x05) throw Error(ErrorKind::InvalidData, "bad SOCKS5 request version");
  Socks5Request request;
  request.command = pending[1];
  std::size_t at = 4;  // the address
  switch (pending[3]) {
    case 0x01: {
      // IPv4 needs 4 address bytes and 2 port bytes after offset 4: 10 bytes in all.
      co_await detail::read_at_least(client, pending, at + 4 + 2);
      std::array<std::uint8_t, 4> a{};
      std::copy_n(pending.begin() + 4, a.size(), a.begin());
      char buf[16];
      request.host.assign(buf, format_ipv4(a, buf));
      at += a.size();
      break;
    }
    case 0x03: {
      // The length byte must arrive before the name can be sized, e.g. length 11 needs 4 + 1 + 11
      // + 2 = 18 bytes in all.
      co_await detail::read_at_least(client, pending, at + 1);
      const std::size_t len = pending[at];
      co_await detail::read_at_least(client, pending, at + 1 + len + 2);
      std::string name(reinterpret_cast<const char*>(pending.data()) + at + 1, len);
      // A valid name is moved unchanged; an invalid one is replaced by its lossy UTF-8 reading.
      request.host = text::is_valid_utf8(name) ? std::move(name) : text::utf8_lossy(name);
      at += 1 + len;
      break;
    }
    case 0x04: {
      // IPv6 needs 16 address bytes and 2 port bytes after offset 4: 22 bytes in all.
      co_await detail::read_at_least(client, pending, at + 16 + 2);
      std::array<std::uint8_t, 16> a{};
      std::copy_n(pending.begin() + 4, a.size(), a.begin());
      request.host = ipv6_text(a);
      at += a.size();
      break;
    }
    default:
      // An unknown ATYP throws before the port is read; the caller answers it with a general
      // failure.
      throw Error(ErrorKind::InvalidData, fmt::format("unsupported SOCKS5 address type {}", hex_byte(pending[3])));
  }
  // The port is big-endian right after the address, e.g. bytes 0x1F 0x90 give 8080.
  request.port = static_cast<std::uint16_t>(pending[at] << 8 | pending[at + 1]);
  // Everything consumed is erased; what remains is passed on to CONNECT as `early`.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at + 2));
  co_return request;
}

asio::awaitable<void> write_socks5_reply(tcp::socket& client, std::uint8_t rep, const udp_endpoint& bound) {
  const Socks5ReplyBytes reply = encode_socks5_reply(rep, bound);
  co_await detail::write_all(client, reply.bytes.data(), reply.size);
}

asio::awaitable<void> handle_socks5_connect(tcp::socket client, std::string host, std::uint16_t port,
                                            std::optional<std::string> upstream, relay::DnsBlocklist blocklist,
                                            upstream::BypassRules bypass_rules, std::vector<std::uint8_t> early) {
  // The list judges the host's one reading, and that reading is what the
  // road dials; the bypass rules still see the host as sent.
  relay::JudgedHost judged = relay::judge_target_host(blocklist, host);
  // An invalid host gets a general failure; the throttled warning is keyed by host and port.
  if (judged.verdict == relay::JudgedHost::Verdict::Invalid) {
    relay::warn_throttled(socks5_local, fmt::format("socks5-connect:{}:{}", host, port),
                          fmt::format("SOCKS5 CONNECT to {} failed: invalid target host", target_text(host, port)));
    co_await reply_ignoring_outcome(client, kRepGeneralFailure);
    co_return;
  }
  // A blocked host gets REP 02 and only a debug line.
  if (judged.verdict == relay::JudgedHost::Verdict::Blocked) {
    LOG_DEBUG(socks5_local, "[blocklist] Blocked SOCKS5 CONNECT to {}", host);
    co_await reply_ignoring_outcome(client, kRepNotAllowed);
    co_return;
  }
  // The request is counted with zero bytes, only when a tracker is current, and before dialling,
  // so failed dials are counted as well.
  if (auto tracker = traffic::current_traffic_stats()) traffic::record_domain_request(*tracker, host, 0, 0);
  LOG_DEBUG(socks5_local, "SOCKS5 CONNECT {} (upstream={})", target_text(host, port),
            upstream ? relay::redact_url_for_log(*upstream) : std::string("DIRECT"));

  // A failure names what was dialled.
  const std::string dialled = target_text(judged.target.text, port);
  upstream::UpstreamStreamPtr outbound;
  std::optional<std::string> failure;
  try {
    // The judged text is what gets dialled; `host` as sent goes last, for the bypass rules.
    outbound = co_await upstream::connect_via_upstream(std::move(judged.target.text), port, upstream, bypass_rules, host);
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  // A null stream returned without an exception is handled as a failure too.
  if (failure || !outbound) {
    if (!failure) failure = "no outbound stream";
    relay::warn_throttled(socks5_local, fmt::format("socks5-connect:{}:{}", host, port),
                          fmt::format("SOCKS5 CONNECT to {} failed: {}", dialled, *failure));
    co_await reply_ignoring_outcome(client, kRepGeneralFailure);
    co_return;
  }

  bool replied = false;
  try {
    co_await write_socks5_reply(client, kRepSucceeded, kUnboundAddress);
    replied = true;
  } catch (const std::exception& e) {
    LOG_DEBUG(socks5_local, "SOCKS5 CONNECT reply to {} not delivered: {}", target_text(host, port), failure_text(e));
  }
  // When the success reply could not be written, the outbound leg is closed and no tunnel starts.
  if (!replied) {
    outbound->close();
    co_return;
  }
  // The client socket is wrapped with `early` in front, so bytes sent behind the request reach the
  // target first.
  co_await relay::run_bidirectional_tunnel(upstream::PrefixedStream(std::move(client), std::move(early)),
                                           std::move(outbound), std::move(host));
}

asio::awaitable<void> handle_socks5_client(tcp::socket client, tcp::endpoint /*peer*/,
                                           relay::SharedSetup setup) {
  try {
    boost::system::error_code ignored;
    // A failure to set no-delay is ignored; the connection carries on.
    client.set_option(tcp::no_delay(true), ignored);

    // Bytes read from the client and not used yet: the greeting and the
    // request are taken from what has arrived, whole where they came whole.
    std::vector<std::uint8_t> pending;
    // Only Error is caught at each step; any other exception reaches the outer handlers. The catch
    // only records the text because co_await cannot appear inside a handler.
    std::optional<std::string> failure;
    try {
      co_await negotiate_socks5_method(client, pending);
    } catch (const Error& e) {
      failure = e.text();
    }
    // No reply here: either the refusal was already sent or the client is not speaking SOCKS5.
    if (failure) {
      LOG_DEBUG(socks5_local, "SOCKS5 method negotiation failed: {}", *failure);
      co_return;
    }

    Socks5Request request;
    try {
      request = co_await read_socks5_request(client, pending);
    } catch (const Error& e) {
      failure = e.text();
    }
    // A request that cannot be read is answered with a general failure before the connection ends.
    if (failure) {
      LOG_DEBUG(socks5_local, "SOCKS5 request parse failed: {}", *failure);
      co_await reply_ignoring_outcome(client, kRepGeneralFailure);
      co_return;
    }

    switch (request.command) {
      case kCmdUdpAssociate: {
        // The sender filter comes from the request's DST.ADDR and DST.PORT.
        ExpectedSender expected = expected_sender(request.host, request.port);
        co_await socks5_udp_associate(std::move(client), std::move(expected), setup->upstream, setup->blocklist);
        break;
      }
      case kCmdConnect:
        // The bytes left in `pending` go along as `early`.
        co_await handle_socks5_connect(std::move(client), std::move(request.host), request.port, setup->upstream,
                                       setup->blocklist, setup->bypass_rules, std::move(pending));
        break;
      // Any other command, such as BIND, gets REP 07.
      default:
        LOG_DEBUG(socks5_local, "SOCKS5 unsupported command {}", hex_byte(request.command));
        co_await reply_ignoring_outcome(client, kRepCommandNotSupported);
        break;
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation (the worker shutting down) or a failure the steps above
    // did not expect: only this connection ends.
    LOG_DEBUG(socks5_local, "SOCKS5 connection ended: {}", error_from_code(e.code()).text());
  } catch (const std::exception& e) {
    // Exceptions that are not system errors end the connection with their what() text.
    LOG_DEBUG(socks5_local, "SOCKS5 connection ended: {}", e.what());
  }
}

}  // namespace pelko::socks5_local
