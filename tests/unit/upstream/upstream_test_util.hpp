#pragma once
// Helpers for the upstream tests: echo round trips through a stream, the
// forms a secret could take in a log line, and the short deadlines of the
// scripted-server tests. Sockets, servers, peers, log capture and run_co
// come from tests/support.

#include <sys/socket.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support/coro.hpp"
#include "support/log_capture.hpp"
#include "support/peers.hpp"
#include "support/servers.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "upstream/upstream.hpp"

namespace pelko::upstream::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace pelko::testing;

// The SOCKS4 plain road as the request handler takes it, for a target URL
// whose host is its own reading (a lower-case name or a dotted IPv4 address).
inline asio::awaitable<FullResponse> forward_via_socks4(PlainRequest request, std::string upstream_url) {
  const auto u = url::parse(request.target);
  EXPECT_TRUE(u && !u->host.empty()) << request.target;
  PlainTarget where;
  if (u) {
    where.scheme = u->scheme;
    where.host = url::host_for_dial(*u);
    where.port = u->port.value_or(80);
    where.url_host = u->host;
    // The path and query as written, as the request handler gives them.
    const std::string& rest = u->written_path_and_query;
    where.path_and_query = rest.empty() || rest.front() == '?' ? "/" + rest : rest;
  }
  return forward_http_via_socks4(std::move(request), std::move(upstream_url), std::move(where));
}

// Echoes every byte back and half-closes after the client's end.
inline std::unique_ptr<ScriptedServer> make_echo_server() { return std::make_unique<ScriptedServer>(echo_connection); }

// Deterministic pseudo-random payload.
inline std::vector<std::uint8_t> make_payload(std::size_t size, unsigned seed = 7) { return random_bytes(size, seed); }

// Pushes the payload through the stream to an echo server and reads the
// echo concurrently; returns what came back. With `half_close` the writer
// ends its side and the reader reads to the end of the stream; otherwise the
// reader stops after `expect` bytes (payload size when 0), for proxies that
// drop the whole connection at the first end.
inline asio::awaitable<std::vector<std::uint8_t>> echo_round_trip(UpstreamStream& s,
                                                                   const std::vector<std::uint8_t>& payload,
                                                                   bool half_close = true, std::size_t expect = 0) {
  using namespace asio::experimental::awaitable_operators;
  if (expect == 0) expect = payload.size();
  std::vector<std::uint8_t> got;
  got.reserve(expect);
  auto writer = [&]() -> asio::awaitable<void> {
    std::size_t off = 0;
    std::mt19937 rng(1);
    while (off < payload.size()) {
      // Varying write sizes exercise chunk boundaries.
      std::size_t n = std::min<std::size_t>(payload.size() - off, 1 + rng() % 70000);
      co_await s.write_all(asio::buffer(payload.data() + off, n));
      off += n;
    }
    co_await s.flush();
    if (half_close) co_await s.shutdown_send();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    while (half_close || got.size() < expect) {
      std::size_t n = co_await s.read_some(asio::buffer(buf));
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };
  co_await (writer() && reader());
  co_return got;
}

// The forms in which a secret could leak into a log line.
inline std::vector<std::string> secret_forms(const std::string& user, const std::string& secret) {
  std::vector<std::string> forms = {secret, base64::encode(user + ":" + secret), base64::encode(secret)};
  std::string hex_list, hex_plain;
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < secret.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(secret[i]);
    if (i) hex_list += ", ";
    hex_list += digits[c >> 4];
    hex_list += digits[c & 15];
    hex_plain += digits[c >> 4];
    hex_plain += digits[c & 15];
  }
  forms.push_back(hex_list);
  forms.push_back(hex_plain);
  return forms;
}

// Short connect, handshake and response deadlines for tests against
// scripted servers; the defaults come back at the end.
class ShortUpstreamTimeouts : public ::testing::Test {
 protected:
  void SetUp() override {
    UpstreamTimeouts timeouts;
    timeouts.connect = 700ms;
    timeouts.handshake = 700ms;
    timeouts.response = 1500ms;
    set_upstream_timeouts_for_tests(timeouts);
  }
  void TearDown() override { set_upstream_timeouts_for_tests(UpstreamTimeouts{}); }
};

}  // namespace pelko::upstream::testing
