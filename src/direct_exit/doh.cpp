/*
 * Sends one DNS query over HTTPS from a socket pinned to the physical adapter and returns the
 * A-record addresses of the answer. query_doh_direct connects the socket, pinned and bound unless
 * the server is on loopback, runs a TLS handshake that checks the configured server name against
 * the certificate, sends a GET of the encoded query, and reads the header before the body under a
 * 64 KiB cap. The body is parsed with the query's id. tls_context keeps one shared client context
 * per CA-file path behind a mutex.
 */
#include "direct_exit/doh.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/io_error.hpp"
#include "common/sockets.hpp"
#include "direct_exit/addresses.hpp"
#include "direct_exit/adapter.hpp"
#include "direct_exit/dns_message.hpp"
#include "direct_exit/net_util.hpp"

namespace pelko::direct_exit {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using detail::tcp;

namespace {

// The body cap, enforced on the declared Content-Length and again while the body is read.
constexpr std::size_t kBodyLimit = 65'536;

Error other(std::string text) { return Error(ErrorKind::Other, std::move(text)); }

// One TLS client context per trust configuration, shared by all exchanges:
// the system store, plus the extra anchor when one is configured.
std::shared_ptr<ssl::context> tls_context(const std::string& ca_file) {
  static std::mutex mutex;
  // The map is never destroyed, so the contexts it hands out stay valid for the life of the
  // process.
  static auto* contexts = new std::map<std::string, std::shared_ptr<ssl::context>>();
  std::lock_guard lock(mutex);
  if (auto it = contexts->find(ca_file); it != contexts->end()) return it->second;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  // A failure throws before the context is stored, so the next call tries again.
  if (ec) throw other(ec.message());
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file, ec);
    if (ec) throw other(ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  (*contexts)[ca_file] = ctx;
  return ctx;
}

}  // namespace

asio::awaitable<std::vector<Ipv4>> query_doh_direct(Ipv4 local_ipv4, std::uint32_t if_index, ServerAddr server,
                                                    std::string encoded_query, std::uint16_t id) {
  auto s = settings();
  auto exec = co_await asio::this_coro::executor;
  boost::system::error_code ec;

  auto socket = open_socket<tcp::socket>(exec, tcp::v4());
  if (!is_loopback_ipv4(server.ip)) {
    // take() throws the pinning Error, which ends the exchange.
    std::move(pin_socket_to_interface(socket.native_handle(), if_index, "TCP")).take();
    // Port 0 lets the OS choose the source port on the adapter's address.
    socket.bind(tcp::endpoint(detail::to_address(local_ipv4), 0), ec);
    if (ec) throw error_from_code(ec);
  }
  co_await socket.async_connect(tcp::endpoint(detail::to_address(server.ip), server.port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw error_from_code(ec);

  // The shared_ptr keeps the context alive for as long as the stream uses it in this coroutine.
  auto ctx = tls_context(s->ca_file);
  ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
  const std::string& name = s->doh_server_name;
  // The server name is sent (SNI) and the certificate must be valid for it.
  if (SSL_set_tlsext_host_name(stream.native_handle(), name.c_str()) != 1 ||
      SSL_set1_host(stream.native_handle(), name.c_str()) != 1) {
    throw other("cannot set the TLS server name");
  }
  // Certificate names with a partial wildcard, such as one mixing a '*' with letters inside a
  // label, are not accepted.
  SSL_set_hostflags(stream.native_handle(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw error_from_code(ec);

  // Version 11 is HTTP/1.1.
  http::request<http::empty_body> request{http::verb::get, "/dns-query?dns=" + encoded_query, 11};
  request.set(http::field::host, name);
  request.set(http::field::accept, "application/dns-message");
  // Each connection carries exactly one exchange.
  request.set(http::field::connection, "close");
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw error_from_code(ec);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The status decides before the body is looked at; the body limit applies
  // from then on.
  parser.body_limit(boost::none);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw error_from_code(ec);
  // Any status other than 200 fails before any body byte is read.
  if (parser.get().result_int() != 200) throw other("DNS HTTPS response failed");
  // A declared length over the cap fails at once, without reading the body.
  if (auto length = parser.content_length(); length && *length > kBodyLimit) throw other("length limit exceeded");
  parser.body_limit(kBodyLimit);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) throw other("length limit exceeded");
  if (ec) throw error_from_code(ec);

  // take() throws the parse error, including an id that does not match.
  co_return std::move(parse_dns_response(parser.get().body(), id)).take();
}

}  // namespace pelko::direct_exit
