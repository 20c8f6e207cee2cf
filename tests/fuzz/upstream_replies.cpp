// What upstream proxies answer: the HTTP CONNECT reply, the SOCKS4 reply, the
// SOCKS5 method choice, sub-negotiation and reply (with and without
// credentials), and the SOCKS4 plain road (SOCKS4 reply, then the HTTP answer
// through the raw reader). A loopback server plays the upstream and sends
// the fuzz input; the program's connectors dial it as they would any upstream.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz_support.hpp"
#include "upstream/upstream.hpp"

namespace {

using namespace pelko;
namespace asio = boost::asio;

asio::awaitable<void> dial(std::string url, std::string target) {
  try {
    auto stream = co_await upstream::connect_via_upstream(std::move(target), 443, std::move(url), nullptr);
    // What arrived behind the reply belongs to the tunnel: read it out.
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
      if (co_await stream->read_some(asio::buffer(buf)) == 0) break;
    }
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> plain_socks4(std::string url, bool head) {
  upstream::PlainRequest request;
  request.method = head ? "HEAD" : "GET";
  request.target = "http://example.test/page";
  request.headers.emplace_back("host", "example.test");
  upstream::PlainTarget where;
  where.scheme = "http";
  where.host = where.url_host = "example.test";
  where.path_and_query = "/page";
  (void)co_await upstream::forward_http_via_socks4(std::move(request), std::move(url), std::move(where));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static fuzz::ReplyServer server(io);
  static bool once = [] {
    upstream::UpstreamTimeouts t;
    t.connect = std::chrono::milliseconds(2000);
    t.handshake = std::chrono::milliseconds(2000);
    t.response = std::chrono::milliseconds(2000);
    upstream::set_upstream_timeouts_for_tests(t);
    return true;
  }();
  (void)once;
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.u8();
  const std::string port = std::to_string(server.port());
  // The target: a name, or an IPv4 or IPv6 literal (other address forms).
  std::string target = "example.test";
  if (mode & 0x10) target = "192.0.2.1";
  if (mode & 0x20) target = "2001:db8::1";
  server.set_reply(in.rest());
  switch (mode % 6) {
    case 0: fuzz::run(io, dial("http://127.0.0.1:" + port, target)); break;
    case 1: fuzz::run(io, dial("http://user:secret@127.0.0.1:" + port, target)); break;
    case 2: fuzz::run(io, dial("socks4://127.0.0.1:" + port, target)); break;
    case 3: fuzz::run(io, dial("socks5://127.0.0.1:" + port, target)); break;
    case 4: fuzz::run(io, dial("socks5://user:secret@127.0.0.1:" + port, target)); break;
    default: fuzz::run(io, plain_socks4("socks4://127.0.0.1:" + port, (mode & 0x40) != 0)); break;
  }
  // The server's own tasks for this connection end with the client's close.
  io.restart();
  io.poll();
  return 0;
}
