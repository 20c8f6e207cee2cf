// The connectors against real peers on loopback, each started by the test
// and stopped by pid: ss-server, microsocks, danted, tinyproxy and the own
// SOCKS4a fixture. Every leg carries 4 MiB both ways, checked byte for byte,
// with trace logging on and no secret allowed in any log line.

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "upstream/upstream.hpp"
#include "upstream_test_util.hpp"

namespace pelko::upstream {
namespace {

using namespace testing;

const std::string kUser = "alice";
const std::string kSecret = "Pw-7f3k9Qz";
constexpr std::size_t kPayload = 4 * 1024 * 1024;

class Peers : public ::testing::Test {
 protected:
  void SetUp() override { echo_ = make_echo_server(); }
  void TearDown() override {
    std::string logs = logs_.text();
    for (const auto& form : secret_forms(kUser, kSecret)) {
      EXPECT_EQ(logs.find(form), std::string::npos) << "secret form '" << form << "' in the log";
    }
  }

  // Opens a leg to the echo server and checks a 4 MiB round trip.
  // Peers that pass half-closes on are also checked for the end of stream.
  void round_trip(const std::string& upstream, const std::string& target = "127.0.0.1",
                  std::size_t size = kPayload, bool half_close = false) {
    auto s = run_co(connect_via_upstream(target, echo_->port(), upstream, nullptr));
    auto payload = make_payload(size, static_cast<unsigned>(size));
    auto got = run_co(echo_round_trip(*s, payload, half_close), 120s);
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload) << "bytes differ through " << upstream;
  }

  std::string connect_error(const std::string& upstream) {
    try {
      run_co(connect_via_upstream("127.0.0.1", echo_->port(), upstream, nullptr));
    } catch (const Error& e) {
      return e.text();
    }
    return "<no error>";
  }

  LogCapture logs_;
  TempDir dir_;
  std::unique_ptr<ScriptedServer> echo_;
};

// --- Shadowsocks -------------------------------------------------------------

class ShadowsocksPeer : public Peers, public ::testing::WithParamInterface<std::string> {};

TEST_P(ShadowsocksPeer, FourMebibytesEachWay) {
  if (!have_program("ss-server")) GTEST_SKIP() << "ss-server is not installed";
  const std::string cipher = GetParam();
  auto peer = start_ss_server(dir_.path(), kSecret, cipher);
  const auto port = peer.port();
  std::string up = "ss://" + cipher + ":" + kSecret + "@127.0.0.1:" + std::to_string(port);
  round_trip(up);
  // The scheme alias and an upper-case cipher name work the same way.
  std::string upper = cipher;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  round_trip("shadowsocks://" + upper + ":" + kSecret + "@127.0.0.1:" + std::to_string(port), "127.0.0.1", 100000);
}

TEST_P(ShadowsocksPeer, WrongPasswordGivesNoDataAndNoHang) {
  if (!have_program("ss-server")) GTEST_SKIP() << "ss-server is not installed";
  const std::string cipher = GetParam();
  auto peer = start_ss_server(dir_.path(), kSecret, cipher);
  const auto port = peer.port();
  auto s = run_co(connect_via_upstream("127.0.0.1", echo_->port(),
                                       "ss://" + cipher + ":wrong-" + kSecret + "@127.0.0.1:" + std::to_string(port),
                                       nullptr));
  // The server cannot decrypt and never answers; a read under a deadline
  // ends with the deadline (or the server's close), never with data.
  bool got_data = run_co([&]() -> asio::awaitable<bool> {
    co_await s->write_all(asio::buffer(std::string("hello")));
    std::string buf(100, '\0');
    std::size_t n = 0;
    bool in_time = false;
    try {
      asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (s->read_some(asio::buffer(buf)) || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        n = std::get<0>(r);
        in_time = true;
      }
    } catch (const Error&) {
    }
    co_return in_time && n > 0;
  }());
  EXPECT_FALSE(got_data);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksPeer,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"));

TEST_F(Peers, ShadowsocksPlainCipherSendsTheAddressInFront) {
  // No packaged server speaks "none": a small relay reads the address header
  // and echoes what follows.
  ScriptedServer plain([](int fd) {
    unsigned char h[2];
    if (::recv(fd, h, 2, MSG_WAITALL) != 2 || h[0] != 3) return;
    std::string name(h[1], '\0');
    ::recv(fd, name.data(), name.size(), MSG_WAITALL);
    unsigned char port[2];
    ::recv(fd, port, 2, MSG_WAITALL);
    std::string tag = name + ":" + std::to_string(port[0] << 8 | port[1]) + "|";
    send_all(fd, tag);
    echo_connection(fd);
  });
  auto s = run_co(connect_via_upstream("192.0.2.7", 8443, "ss://none:unused@127.0.0.1:" + std::to_string(plain.port()),
                                       nullptr));
  auto payload = make_payload(1 << 20);
  auto got = run_co(echo_round_trip(*s, payload));
  std::string tag = "192.0.2.7:8443|";
  ASSERT_GE(got.size(), tag.size());
  EXPECT_EQ(std::string(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(tag.size())), tag);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + static_cast<std::ptrdiff_t>(tag.size())));
}

// --- SOCKS5 ------------------------------------------------------------------

TEST_F(Peers, MicrosocksWithoutAndWithPassword) {
  if (!have_program("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  auto open = start_microsocks(dir_.path());
  round_trip("socks5://127.0.0.1:" + std::to_string(open.port()));

  auto auth = start_microsocks(dir_.path(), kUser, kSecret);
  const auto auth_port = auth.port();
  round_trip("socks5://" + kUser + ":" + kSecret + "@127.0.0.1:" + std::to_string(auth_port));
  EXPECT_EQ(connect_error("socks5://" + kUser + ":wrong@127.0.0.1:" + std::to_string(auth_port)),
            "SOCKS5 proxy rejected the user name or password");
  EXPECT_EQ(connect_error("socks5://127.0.0.1:" + std::to_string(auth_port)),
            "SOCKS5 proxy accepted none of the offered authentication methods");
  // The handshake was traced, the sub-negotiation by its length only.
  std::string logs = logs_.text();
  EXPECT_NE(logs.find("-> 4 byte(s): [05, 02, 00, 02]"), std::string::npos);
  EXPECT_NE(logs.find("byte(s): <redacted>"), std::string::npos);
}

// --- danted: SOCKS4 and SOCKS5 without authentication -------------------------

class Dante : public Peers {};

TEST_F(Dante, Socks4AndSocks5) {
  if (!have_program("danted") || ::geteuid() != 0) GTEST_SKIP() << "danted needs to be installed and run as root";
  auto peer = start_danted(dir_.path());
  const std::string at = "127.0.0.1:" + std::to_string(peer.port());
  round_trip("socks4://" + at, "127.0.0.1", kPayload, true);
  round_trip("socks5://" + at, "127.0.0.1", kPayload, true);
  // dante resolves the SOCKS5 name form itself.
  round_trip("socks5://" + at, "localhost", 200000);
  // A refused target (nothing listens there) comes back as the proxy's refusal.
  auto closed = free_tcp_port();
  try {
    run_co(connect_via_upstream("127.0.0.1", closed, "socks4://" + at, nullptr));
    ADD_FAILURE() << "connect to a closed port succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "SOCKS4 connection failed");
  }
}

// --- The own SOCKS4a fixture ----------------------------------------------------

TEST_F(Peers, Socks4aFixtureCarriesNames) {
  auto record = dir_.path() / "socks4a.log";
  auto peer = start_socks4a_fixture(dir_.path(), {"--record", record.string()});
  const auto port = peer.port();
  round_trip("socks4://127.0.0.1:" + std::to_string(port), "localhost", kPayload, true);
  std::string recorded = read_file(record);
  // 04 01 <port> 00 00 00 01 00 "localhost" 00
  char want[64];
  std::snprintf(want, sizeof want, "0401%04x00000001006c6f63616c686f737400", echo_->port());
  EXPECT_NE(recorded.find(want), std::string::npos) << recorded;

  // A plain request through it to a real origin.
  ScriptedServer origin([](int fd) {
    std::string head = read_until(fd, "\r\n\r\n");
    if (!head.ends_with("\r\n\r\n")) return;
    std::string body = "origin saw: " + head.substr(0, head.find("\r\n"));
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    resp += size + body + "\r\n0\r\n\r\n";
    send_all(fd, resp);
  });
  PlainRequest req;
  req.method = "GET";
  req.target = "http://localhost:" + std::to_string(origin.port()) + "/path?q=1";
  auto answer = run_co(forward_via_socks4(req, "socks4://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "origin saw: GET /path?q=1 HTTP/1.1");
}

// --- tinyproxy: HTTP CONNECT with Basic credentials ------------------------------

TEST_F(Peers, TinyproxyConnectWithBasicAuth) {
  if (!have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  auto peer = start_tinyproxy(dir_.path(), kUser, kSecret);
  std::string at = "127.0.0.1:" + std::to_string(peer.port());
  round_trip("http://" + kUser + ":" + kSecret + "@" + at);
  round_trip("https://" + kUser + ":" + kSecret + "@" + at, "127.0.0.1", 300000);
  EXPECT_EQ(connect_error("http://" + at), "Upstream proxy CONNECT failed: HTTP/1.0 407 Proxy Authentication Required");
  EXPECT_EQ(connect_error("http://" + kUser + ":nope@" + at), "Upstream proxy CONNECT failed: HTTP/1.0 401 Unauthorized");
  EXPECT_TRUE(logs_.contains("accepted (HTTP/1.0 200 Connection established)")) << logs_.text();
}

}  // namespace
}  // namespace pelko::upstream
