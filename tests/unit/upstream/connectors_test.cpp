// connect_via_upstream and the SOCKS legs against scripted loopback servers:
// exact bytes on the wire, reply handling, deadlines and error texts.

#include <gtest/gtest.h>

#include <poll.h>

#include "upstream/upstream.hpp"
#include "upstream_test_util.hpp"

namespace pelko::upstream {
namespace {

using namespace testing;
using tcp = asio::ip::tcp;

// TearDown searches every captured log record for each form that secret_forms gives for these two
// strings, so every test that puts them in a URL also checks that they are redacted.
const std::string kUser = "alice";
const std::string kSecret = "s3cret-pw";

// A thread-safe record of what a scripted server received.
struct Recorded {
  std::mutex mutex;
  std::string bytes;
  // Overwrites rather than appends, so when a server takes several connections, get() returns only
  // the latest one's bytes.
  void set(std::string b) {
    std::lock_guard lock(mutex);
    bytes = std::move(b);
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return bytes;
  }
};

std::string error_text(asio::awaitable<UpstreamStreamPtr> op) {
  // Gives the coroutine up to 30 s. A thrown Error becomes its text, and any other exception
  // propagates. On success the stream is discarded, which closes it.
  try {
    run_co(std::move(op), 30s);
  } catch (const Error& e) {
    return e.text();
  }
  return "<no error>";
}

class Connectors : public ShortUpstreamTimeouts {
 protected:
  void TearDown() override {
    // The base TearDown runs before the log scan, so any records it causes are scanned too.
    ShortUpstreamTimeouts::TearDown();
    std::string logs = logs_.text();
    for (const auto& form : secret_forms(kUser, kSecret)) {
      EXPECT_EQ(logs.find(form), std::string::npos) << "secret form '" << form << "' in the log:\n" << logs;
    }
  }
  LogCapture logs_;
};

// --- Choosing the leg -------------------------------------------------------

TEST_F(Connectors, RefusedUpstreamTextsAndTargets) {
  // The cases below expect connects to this port to be refused.
  std::uint16_t closed = pelko::testing::free_tcp_port();
  struct Case {
    std::string host;
    std::string upstream;
    std::string error;
  } cases[] = {
      {"example.test", "direct", "relative URL without a base"},
      {"example.test", "", "relative URL without a base"},
      {"example.test", "socks5h://127.0.0.1:1", "Unsupported upstream proxy scheme: socks5h"},
      {"example.test", "SOCKS4A://127.0.0.1:1", "Unsupported upstream proxy scheme: socks4a"},
      {"example.test", "ftp://127.0.0.1", "Unsupported upstream proxy scheme: ftp"},
      {"example.test", "http://:3128", "empty host"},
      {"example.test", "http://127.0.0.1:70000", "invalid port number"},
      {"example.test", "ss://aes-256-gcm@127.0.0.1:1",
       "Shadowsocks requires method and password (URL: ss://method:password@host:port)"},
      {"example.test", "ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:1",
       "Shadowsocks requires method and password (URL: ss://method:password@host:port)"},
      {"example.test", "ss://rc4-MD5:" + kSecret + "@127.0.0.1:1",
       "Unsupported Shadowsocks cipher: rc4-MD5. Use e.g. aes-256-gcm, chacha20-ietf-poly1305, aes-128-gcm"},
      {"example.test", "ss://AES-256-GCM:" + kSecret + "@127.0.0.1:" + std::to_string(closed),
       "Shadowsocks connection failed: Connection refused (os error 111)"},
      {"example.test", "http://127.0.0.1:" + std::to_string(closed), "Connection refused (os error 111)"},
      {"example.test", "socks5://127.0.0.1:" + std::to_string(closed), "Connection refused (os error 111)"},
      // Hosts that would change the request sent upstream.
      {"evil.test\r\nX-Injected: 1", "http://127.0.0.1:1", "invalid target host"},
      {std::string("a\0b", 3), "socks4://127.0.0.1:1", "invalid target host"},
      {"a b", "DIRECT", "invalid target host"},
      {"a/b", "ss://aes-128-gcm:x@127.0.0.1:1", "invalid target host"},
      {"", "DIRECT", "invalid target host"},
      // Every control byte and DEL, on every road (a tab splits a request line as a space does).
      {"a\tb", "http://127.0.0.1:1", "invalid target host"},
      {"a\x01" "b", "socks5://127.0.0.1:1", "invalid target host"},
      {"a\x7f", "DIRECT", "invalid target host"},
  };
  // This rule matches none of the hosts, so bypass never applies and each case is decided by its
  // upstream string alone.
  auto rules = compile_bypass_rules({"^never$"});
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(connect_via_upstream(c.host, 443, c.upstream, rules)), c.error) << c.upstream;
  }
}

TEST_F(Connectors, DirectAndBypassReachLoopbackTargets) {
  auto echo = make_echo_server();
  auto rules = compile_bypass_rules({R"(^127\.0\.0\.1$)"});
  for (std::optional<std::string> up : {std::optional<std::string>{}, std::optional<std::string>{"DIRECT"},
                                        std::optional<std::string>{"gopher://unsupported"}}) {
    auto s = run_co(connect_via_upstream("127.0.0.1", echo->port(), up, rules));
    EXPECT_EQ(s->kind(), UpstreamStream::Kind::PlainTcp);
    auto payload = make_payload(100000);
    // 100000 bytes are sent and must all come back unchanged through the direct stream.
    EXPECT_EQ(run_co(echo_round_trip(*s, payload)), payload);
  }
}

// --- HTTP CONNECT -----------------------------------------------------------

// Answers a CONNECT with `reply` (sent as is), then echoes.
std::unique_ptr<ScriptedServer> connect_proxy(std::string reply, Recorded* rec = nullptr) {
  // Records only the request head up to its blank line, then sends the reply exactly as given.
  // After that it echoes until the client closes, so any payload bundled into the reply reaches
  // the client before the echoed data.
  return std::make_unique<ScriptedServer>([reply, rec](int fd) {
    std::string head = read_until(fd, "\r\n\r\n");
    if (rec) rec->set(head);
    send_all(fd, reply.data(), reply.size());
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      send_all(fd, buf, static_cast<std::size_t>(n));
    }
  });
}

TEST_F(Connectors, UpstreamHostNamesAreLookedUp) {
  // "localhost" goes through the system lookup; every address is tried in
  // turn (::1 first where it is listed; only 127.0.0.1 listens here).
  Recorded rec;
  auto proxy = connect_proxy("HTTP/1.1 200 OK\r\n\r\n", &rec);
  // nullptr rules means no bypass, so the name is looked up as the upstream's address.
  auto s = run_co(connect_via_upstream("t.test", 443, "http://localhost:" + std::to_string(proxy->port()), nullptr));
  EXPECT_EQ(rec.get(), "CONNECT t.test:443 HTTP/1.1\r\nHost: t.test:443\r\n\r\n");
  std::string err = error_text(connect_via_upstream("t.test", 443, "http://no-such-host.invalid:1", nullptr));
  // rfind(prefix, 0) == 0 tests for a prefix only, because the rest of the text comes from the
  // system resolver.
  EXPECT_EQ(err.rfind("failed to lookup address information: ", 0), 0u) << err;
}

TEST_F(Connectors, ShadowsocksGarbageFromTheServer) {
  // A server that answers with bytes that are no Shadowsocks stream: the
  // read fails cleanly, whatever the cipher.
  for (std::string reply : {std::string(200, 'x'), std::string(10, 'y')}) {
    // Reads the client's first write once and answers with bytes that are not a valid stream.
    ScriptedServer junk([reply](int fd) {
      char buf[256];
      ::recv(fd, buf, sizeof buf, 0);
      send_all(fd, reply.data(), reply.size());
    });
    // The connect itself is expected to succeed; the reply is only looked at when the first read
    // happens.
    auto s = run_co(connect_via_upstream("192.0.2.1", 80, "ss://chacha20-ietf-poly1305:" + kSecret +
                                                              "@127.0.0.1:" + std::to_string(junk.port()),
                                         nullptr));
    std::string err = "<no error>";
    try {
      run_co([&]() -> asio::awaitable<void> {
        co_await s->write_all(asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
        std::string buf(1000, '\0');
        while (co_await s->read_some(asio::buffer(buf)) > 0) {
        }
      }());
    } catch (const Error& e) {
      err = e.text();
    }
    // The test expects the 200-byte reply to fail its authentication check, and the 10-byte reply
    // to end before a chunk is complete.
    EXPECT_EQ(err, reply.size() == 200 ? "Shadowsocks decryption failed (wrong key or corrupted data)"
                                       : "Shadowsocks stream ended inside a chunk");
  }
}

TEST_F(Connectors, HttpConnectRequestAndCredentials) {
  struct Case {
    std::string userinfo;
    std::string target;
    std::string expected;
  } cases[] = {
      {"", "example.test", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"},
      {kUser + ":" + kSecret + "@", "example.test",
       "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\nProxy-Authorization: Basic " +
           base64::encode(kUser + ":" + kSecret) + "\r\n\r\n"},
      // Percent escapes are decoded ("+" stays); a user name alone gets a colon.
      {"a%3Ab+c:p%40ss@", "example.test",
       "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\nProxy-Authorization: Basic " +
           base64::encode("a:b+c:p@ss") + "\r\n\r\n"},
      {"only@", "example.test",
       "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\nProxy-Authorization: Basic " +
           base64::encode("only:") + "\r\n\r\n"},
      // A password without a user name sends no credentials.
      {":nouser@", "example.test", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"},
      // IPv6 literals go in brackets.
      {"", "2001:db8::1", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Recorded rec;
    // One server per case takes both connections of the inner loop, so rec holds the second
    // connection's head.
    auto proxy = connect_proxy("HTTP/1.1 200 Connection established\r\n\r\n", &rec);
    // An upper-case scheme and https both give the same plain CONNECT and a PlainTcp stream.
    for (std::string scheme : {"http", "HTTPS"}) {
      std::string up = scheme + "://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy->port());
      auto s = run_co(connect_via_upstream(c.target, 443, up, nullptr));
      EXPECT_EQ(s->kind(), UpstreamStream::Kind::PlainTcp);
      EXPECT_EQ(rec.get(), c.expected);
    }
  }
  std::string logs = logs_.text();
  // The log line names target and proxy. TearDown then checks that no credential form appears in
  // it.
  EXPECT_NE(logs.find("Upstream CONNECT to example.test:443 via 127.0.0.1:"), std::string::npos) << logs;
}

TEST_F(Connectors, HttpConnectReplies) {
  struct Case {
    std::string reply;
    std::string error;  // empty: accepted
  } cases[] = {
      {"HTTP/1.0 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n", ""},
      {"HTTP/1.1 2000\r\n\r\n", ""},
      {"HTTP/1.1 201 Created\r\n\r\n", "Upstream proxy CONNECT failed: HTTP/1.1 201 Created"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "Upstream proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/2 200\r\n\r\n", "Upstream proxy CONNECT failed: HTTP/2 200"},
      {"http/1.1 200 OK\r\n\r\n", "Upstream proxy CONNECT failed: http/1.1 200 OK"},
      {"HTTP/1.1 200 \xff\xfe\r\n\r\n", ""},
      {"garbage\xff\n\r\n\r\n", "Upstream proxy CONNECT failed: garbage\xef\xbf\xbd"},
      {"HTTP/1.1 200 OK\r\n", "upstream proxy closed the connection during CONNECT"},
  };
  for (const auto& c : cases) {
    // SHUT_WR sends end-of-stream right after the reply, so the incomplete head in the last case
    // meets an end of stream rather than a wait. wait_closed keeps the socket until the client
    // closes.
    auto proxy = std::make_unique<ScriptedServer>([reply = c.reply](int fd) {
      read_until(fd, "\r\n\r\n");
      send_all(fd, reply.data(), reply.size());
      ::shutdown(fd, SHUT_WR);
      wait_closed(fd);
    });
    std::string up = "http://127.0.0.1:" + std::to_string(proxy->port());
    EXPECT_EQ(error_text(connect_via_upstream("t.test", 443, up, nullptr)), c.error.empty() ? "<no error>" : c.error)
        << c.reply;
  }
  // A rejected reply is also logged with its status line.
  EXPECT_NE(logs_.text().find("rejected: HTTP/1.1 407 Proxy Authentication Required"),
            std::string::npos);
}

TEST_F(Connectors, HttpConnectReplyFraming) {
  // A terminator split across reads is found.
  {
    auto proxy = std::make_unique<ScriptedServer>([](int fd) {
      read_until(fd, "\r\n\r\n");
      // These 18 bytes end in a lone "\r". The final "\n" arrives 100 ms later in a separate read,
      // so the terminator must be found across two reads.
      send_all(fd, "HTTP/1.1 200 OK\r\n\r", 18);
      std::this_thread::sleep_for(100ms);
      send_all(fd, "\n", 1);
      wait_closed(fd);
    });
    EXPECT_EQ(error_text(connect_via_upstream("t.test", 1, "http://127.0.0.1:" + std::to_string(proxy->port()),
                                              nullptr)),
              "<no error>");
  }
  // 65,536 bytes without a terminator keep the read going; one more fails.
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    auto proxy = std::make_unique<ScriptedServer>([size](int fd) {
      read_until(fd, "\r\n\r\n");
      std::string head = "HTTP/1.1 200 OK\r\nX: ";
      // resize pads the header value with 'a' so the unterminated head is exactly size bytes. The
      // terminator follows 200 ms later, by which time the client has read past the limit or not.
      head.resize(size, 'a');
      send_all(fd, head.data(), head.size());
      std::this_thread::sleep_for(200ms);
      send_all(fd, "\r\n\r\n", 4);
      wait_closed(fd);
    });
    EXPECT_EQ(error_text(connect_via_upstream("t.test", 1, "http://127.0.0.1:" + std::to_string(proxy->port()),
                                              nullptr)),
              size == 65536 ? "<no error>" : "upstream proxy CONNECT response headers too large");
  }
}

TEST_F(Connectors, HttpConnectCoalescedPayloadIsReadFirst) {
  // The 12 bytes "SERVER-FIRST" follow the blank line in the same send.
  auto proxy = connect_proxy("HTTP/1.1 200 OK\r\n\r\nSERVER-FIRST");
  auto s = run_co(connect_via_upstream("t.test", 22, "http://127.0.0.1:" + std::to_string(proxy->port()), nullptr));
  // A Prefixed stream holds those 12 bytes and returns them before anything read from the socket
  // afterwards.
  EXPECT_EQ(s->kind(), UpstreamStream::Kind::Prefixed);
  EXPECT_EQ(s->pending_prefix_size(), 12u);
  auto payload = make_payload(300000);
  auto got = run_co(echo_round_trip(*s, payload));
  std::string first(got.begin(), got.begin() + 12);
  EXPECT_EQ(first, "SERVER-FIRST");
  // The echoed 300000-byte payload must follow the prefix unchanged, starting at offset 12.
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + 12));
  EXPECT_NE(logs_.text().find("Upstream CONNECT response coalesced 12 byte(s) of payload; forwarding"),
            std::string::npos);
}

// A proxy that drips its reply cannot hold the connection past the one
// limit for the whole reply (700 ms here); a reply in pieces that is whole
// within the limit is accepted.
TEST_F(Connectors, HttpConnectReplyDeadlineCoversTheWholeReply) {
  // Sends the reply one byte per gap and stops early if a send fails, as it does once the client
  // has given up and closed.
  auto dripping = [](std::chrono::milliseconds gap) {
    return std::make_unique<ScriptedServer>([gap](int fd) {
      read_until(fd, "\r\n\r\n");
      std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
      for (char c : reply) {
        std::this_thread::sleep_for(gap);
        if (!send_all(fd, &c, 1)) return;
      }
      wait_closed(fd);
    });
  };
  // Three pieces 20 ms apart make the whole reply arrive in about 60 ms, well inside the limit.
  auto in_pieces = std::make_unique<ScriptedServer>([](int fd) {
    read_until(fd, "\r\n\r\n");
    for (std::string piece : {"HTTP/1.1 2", "00 OK\r\n", "\r\n"}) {
      if (!send_all(fd, piece)) return;
      std::this_thread::sleep_for(20ms);
    }
    wait_closed(fd);
  });
  EXPECT_EQ(error_text(connect_via_upstream("t.test", 1, "http://127.0.0.1:" + std::to_string(in_pieces->port()),
                                            nullptr)),
            "<no error>");
  // 19 bytes, one every 150 ms: each read is quick, the reply takes ~2.8 s.
  auto slow = dripping(150ms);
  auto slow_start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(connect_via_upstream("t.test", 1, "http://127.0.0.1:" + std::to_string(slow->port()),
                                            nullptr)),
            "upstream proxy CONNECT response timed out");
  // The 10 s bound only keeps a hang from passing; the error text shows that the deadline fired.
  EXPECT_LT(std::chrono::steady_clock::now() - slow_start, 10s);
  // Accepts and then sends nothing, so the reply deadline is the only thing that ends the wait.
  auto silent = std::make_unique<ScriptedServer>([](int fd) { wait_closed(fd); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(connect_via_upstream("t.test", 1, "http://127.0.0.1:" + std::to_string(silent->port()),
                                            nullptr)),
            "upstream proxy CONNECT response timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(Connectors, ConnectDeadlines) {
  // The test expects a connect to hole's port to time out. Each road reports this with its own
  // text: the HTTP and SOCKS roads name the address, and the Shadowsocks one does not.
  BlackHole hole;
  std::string at = "127.0.0.1:" + std::to_string(hole.port());
  EXPECT_EQ(error_text(connect_via_upstream("t.test", 1, "http://" + at, nullptr)),
            "upstream proxy connect to 127.0.0.1:" + std::to_string(hole.port()) + " timed out");
  EXPECT_EQ(error_text(connect_via_upstream("t.test", 1, "socks5://" + at, nullptr)),
            "SOCKS upstream connect to " + at + " timed out");
  EXPECT_EQ(error_text(connect_via_upstream("t.test", 1, "socks4://" + at, nullptr)),
            "SOCKS upstream connect to " + at + " timed out");
  EXPECT_EQ(error_text(connect_via_upstream("t.test", 1, "ss://aes-256-gcm:" + kSecret + "@" + at, nullptr)),
            "Shadowsocks connection timed out");
}

// --- SOCKS5 -----------------------------------------------------------------

// A SOCKS5 server that records the client's bytes and answers per script.
struct Socks5Script {
  // The defaults are version 5 with no authentication, then a successful sub-negotiation status.
  // The connect reply is a complete 10-byte success with an IPv4 bound address; cases shorten it
  // to cut the reply.
  std::string method_reply = std::string("\x05\x00", 2);
  std::string auth_reply = std::string("\x01\x00", 2);
  std::string connect_reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
  std::string after;  // sent right behind the reply
};

std::unique_ptr<ScriptedServer> socks5_server(Socks5Script script, Recorded* rec) {
  // Follows the client step by step. The greeting is version, method count and methods. If method
  // 2 is chosen, the server reads the user/password message and answers with auth_reply. Then it
  // reads the request and records everything seen. It stops early, and closes, after any refusal.
  return std::make_unique<ScriptedServer>([script, rec](int fd) {
    std::string seen = read_exact(fd, 2);
    if (seen.size() < 2) return;
    seen += read_exact(fd, static_cast<unsigned char>(seen[1]));
    send_all(fd, script.method_reply.data(), script.method_reply.size());
    // Method 2 is user/password. The message read here is a version byte, the user length and
    // user, then the password length and password.
    if (script.method_reply.size() == 2 && script.method_reply[1] == 2) {
      std::string a = read_exact(fd, 2);
      a += read_exact(fd, static_cast<unsigned char>(a[1]));
      std::string pl = read_exact(fd, 1);
      a += pl + read_exact(fd, pl.empty() ? 0 : static_cast<unsigned char>(pl[0]));
      seen += a;
      send_all(fd, script.auth_reply.data(), script.auth_reply.size());
      if (script.auth_reply[1] != 0) {
        rec->set(seen);
        return;
      }
    } else if (script.method_reply[1] != 0) {
      rec->set(seen);
      return;
    }
    std::string req = read_exact(fd, 4);
    if (req.size() == 4) {
      // The address type sets the remaining length: 1 is 4 address bytes plus 2 port bytes, 4 is
      // 16 plus 2, and a name is a length byte, the name and 2 port bytes.
      if (req[3] == 1) req += read_exact(fd, 6);
      else if (req[3] == 4) req += read_exact(fd, 18);
      else {
        std::string l = read_exact(fd, 1);
        req += l + read_exact(fd, static_cast<unsigned char>(l[0]) + 2u);
      }
    }
    seen += req;
    rec->set(seen);
    // The reply and the trailing bytes go out in one send, so the client may receive them in a
    // single read.
    std::string out = script.connect_reply + script.after;
    send_all(fd, out.data(), out.size());
    // A reply shorter than 10 bytes returns here, closing the socket while the client is still
    // reading the reply.
    if (script.connect_reply.size() < 10) return;  // cut short: close
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      send_all(fd, buf, static_cast<std::size_t>(n));
    }
  });
}

TEST_F(Connectors, Socks5WireFormAndTrace) {
  Recorded rec;
  auto proxy = socks5_server({}, &rec);
  std::string addr = "127.0.0.1:" + std::to_string(proxy->port());

  auto s = run_co(connect_via_upstream("192.0.2.10", 443, "socks5://" + addr, nullptr));
  EXPECT_EQ(rec.get(), std::string("\x05\x01\x00" "\x05\x01\x00\x01\xc0\x00\x02\x0a\x01\xbb", 13));
  std::string logs = logs_.text();
  EXPECT_NE(logs.find("[socks-handshake] dialing " + addr + " (target=192.0.2.10:443, has_auth=false)"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("[socks-handshake:" + addr + "->192.0.2.10:443] -> 3 byte(s): [05, 01, 00]"), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("[socks-handshake:" + addr + "->192.0.2.10:443] <- 2 byte(s): [05, 00]"), std::string::npos);
  EXPECT_NE(logs.find("[socks-handshake] handshake completed ok"), std::string::npos);

  // Names go in domain form, IPv6 literals in address form.
  run_co(connect_via_upstream("example.test", 80, "SOCKS5://" + addr, nullptr));
  // Type 03, then the name length 0x0c = 12 and "example.test", then port 80 as 0x0050.
  EXPECT_EQ(rec.get(), std::string("\x05\x01\x00" "\x05\x01\x00\x03\x0c" "example.test" "\x00\x50", 22));
  run_co(connect_via_upstream("::1", 80, "socks5://" + addr, nullptr));
  // After the 3-byte greeting, type 04 is followed by ::1's first address byte. The total is
  // greeting 3 + head 4 + address 16 + port 2.
  EXPECT_EQ(rec.get().substr(3, 5), std::string("\x05\x01\x00\x04\x00", 5));
  EXPECT_EQ(rec.get().size(), 3u + 4 + 16 + 2);
}

TEST_F(Connectors, Socks5CredentialsAreNeverTraced) {
  Socks5Script script;
  script.method_reply = std::string("\x05\x02", 2);
  Recorded rec;
  auto proxy = socks5_server(script, &rec);
  std::string addr = "127.0.0.1:" + std::to_string(proxy->port());
  run_co(connect_via_upstream("192.0.2.10", 443, "socks5://" + kUser + ":" + kSecret + "@" + addr, nullptr));
  // With credentials the greeting offers two methods (00 and 02). The sub-negotiation is version
  // 1, user length 5, the user, the password length and the password.
  std::string sub = std::string("\x01\x05", 2) + kUser + static_cast<char>(kSecret.size()) + kSecret;
  EXPECT_EQ(rec.get().substr(0, 4 + sub.size()), std::string("\x05\x02\x00\x02", 4) + sub);
  std::string logs = logs_.text();
  EXPECT_NE(logs.find("has_auth=true"), std::string::npos);
  EXPECT_NE(logs.find("-> 4 byte(s): [05, 02, 00, 02]"), std::string::npos) << logs;
  // The greeting is traced byte by byte. The credential message appears only as its length and
  // "<redacted>".
  EXPECT_NE(logs.find("-> " + std::to_string(sub.size()) + " byte(s): <redacted>"), std::string::npos) << logs;
  // (The fixture's TearDown checks every form of the password.)
}

TEST_F(Connectors, Socks5Failures) {
  struct Case {
    Socks5Script script;
    std::string upstream_userinfo;
    std::string error;
  } cases[] = {
      {{std::string("\x04\x00", 2)}, "", "SOCKS5 proxy answered with version 4 (expected 5)"},
      {{std::string("\x05\xff", 2)}, "", "SOCKS5 proxy accepted none of the offered authentication methods"},
      {{std::string("\x05\x02", 2)}, "", "SOCKS5 proxy chose an authentication method that was not offered (2)"},
      {{std::string("\x05\x02", 2), std::string("\x01\x01", 2)}, kUser + ":" + kSecret + "@",
       "SOCKS5 proxy rejected the user name or password"},
      {{std::string("\x05\x00", 2), std::string("\x01\x00", 2), std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10)}, "",
       "SOCKS5 proxy refused the request: connection refused"},
      {{std::string("\x05\x00", 2), std::string("\x01\x00", 2), std::string("\x05\x00\x00\x09", 4)}, "",
       "SOCKS5 proxy reply has an unknown address type 9"},
      // Closed in the middle of the reply.
      {{std::string("\x05\x00", 2), std::string("\x01\x00", 2), std::string("\x05\x00\x00\x01\x7f", 5)}, "",
       "early eof"},
  };
  for (const auto& c : cases) {
    Recorded rec;
    auto proxy = socks5_server(c.script, &rec);
    std::string up = "socks5://" + c.upstream_userinfo + "127.0.0.1:" + std::to_string(proxy->port());
    EXPECT_EQ(error_text(connect_via_upstream("192.0.2.10", 443, up, nullptr)), c.error);
  }
  // The failure reason is logged as well as thrown.
  EXPECT_NE(logs_.text().find("[socks-handshake] handshake failed: early eof"), std::string::npos);
}

TEST_F(Connectors, Socks5SilentProxyTimesOut) {
  // The connect succeeds, but no method reply ever comes, so this hits the handshake deadline
  // rather than the connect deadline.
  auto silent = std::make_unique<ScriptedServer>([](int fd) { wait_closed(fd); });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(connect_via_upstream("192.0.2.10", 443, "socks5://127.0.0.1:" + std::to_string(silent->port()),
                                            nullptr)),
            "SOCKS5 upstream handshake timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(logs_.text().find("[socks-handshake] handshake timed out"), std::string::npos);
}

TEST_F(Connectors, Socks5BytesBehindTheReplyAreKept) {
  Socks5Script script;
  // These bytes follow the connect reply in the same send. The stream must return them before the
  // echoed payload.
  script.after = "BANNER\r\n";
  Recorded rec;
  auto proxy = socks5_server(script, &rec);
  auto s = run_co(connect_via_upstream("192.0.2.10", 22, "socks5://127.0.0.1:" + std::to_string(proxy->port()),
                                       nullptr));
  auto payload = make_payload(50000);
  auto got = run_co(echo_round_trip(*s, payload));
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(std::string(got.begin(), got.begin() + 8), "BANNER\r\n");
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + 8));
}

// --- SOCKS4 -----------------------------------------------------------------

std::unique_ptr<ScriptedServer> socks4_server(std::string reply, Recorded* rec, bool close_after = false) {
  // Reads the 8-byte head and the user id up to its NUL. If the address is 0.0.0.x with x not 0,
  // the 4a form, it also reads the host name up to its NUL. Then it replies and either closes at
  // once or waits for the client to close.
  return std::make_unique<ScriptedServer>([reply, rec, close_after](int fd) {
    std::string req = read_exact(fd, 8);
    req += read_until(fd, std::string_view("\0", 1));
    if (req.size() >= 8 && req[4] == 0 && req[5] == 0 && req[6] == 0 && req[7] != 0) {
      req += read_until(fd, std::string_view("\0", 1));
    }
    rec->set(req);
    send_all(fd, reply.data(), reply.size());
    if (close_after) return;
    wait_closed(fd);
  });
}

TEST_F(Connectors, Socks4RequestsAndReplies) {
  struct Case {
    std::string host;
    std::string reply;
    bool close_after;
    std::string sent;
    std::string error;
  } cases[] = {
      {"192.0.2.10", std::string("\x00\x5a\0\0\0\0\0\0", 8), false, std::string("\x04\x01\x01\xbb\xc0\x00\x02\x0a\x00", 9),
       "<no error>"},
      // Byte 0 is not examined.
      {"192.0.2.10", std::string("\x04\x5a\x12\x34\0\0\0\0", 8), false,
       std::string("\x04\x01\x01\xbb\xc0\x00\x02\x0a\x00", 9), "<no error>"},
      {"192.0.2.10", std::string("\x00\x5b\0\0\0\0\0\0", 8), false,
       std::string("\x04\x01\x01\xbb\xc0\x00\x02\x0a\x00", 9), "SOCKS4 connection failed"},
      {"192.0.2.10", std::string("\x00\x5a\0\0\0", 5), true, std::string("\x04\x01\x01\xbb\xc0\x00\x02\x0a\x00", 9),
       "early eof"},
      // Names travel in the SOCKS4a form.
      {"example.test", std::string("\x00\x5a\0\0\0\0\0\0", 8), false,
       std::string("\x04\x01\x01\xbb\x00\x00\x00\x01\x00" "example.test\x00", 22), "<no error>"},
  };
  for (const auto& c : cases) {
    Recorded rec;
    auto proxy = socks4_server(c.reply, &rec, c.close_after);
    std::string up = "socks4://" + kUser + ":" + kSecret + "@127.0.0.1:" + std::to_string(proxy->port());
    EXPECT_EQ(error_text(connect_via_upstream(c.host, 443, up, nullptr)), c.error) << c.host;
    EXPECT_EQ(rec.get(), c.sent);
  }
  // IPv6 cannot be expressed: the proxy is not even connected to. The
  // request behind it is the first connection the proxy accepts.
  Recorded rec;
  // Eight zero bytes have status 0, not 0x5a, so the IPv4 request below is expected to fail.
  auto proxy = socks4_server(std::string(8, '\0'), &rec);
  const std::string up = "socks4://127.0.0.1:" + std::to_string(proxy->port());
  EXPECT_EQ(error_text(connect_via_upstream("::1", 443, up, nullptr)), "SOCKS4 does not support IPv6");
  EXPECT_EQ(error_text(connect_via_upstream("192.0.2.10", 443, up, nullptr)), "SOCKS4 connection failed");
  // One accepted connection shows that the IPv6 attempt failed before dialing the proxy.
  EXPECT_EQ(proxy->accepted(), 1);
  // The SOCKS4 path writes no log line of its own.
  EXPECT_EQ(logs_.text().find("socks"), std::string::npos);
}

TEST_F(Connectors, Socks4SilentProxyTimesOut) {
  auto silent = std::make_unique<ScriptedServer>([](int fd) { wait_closed(fd); });
  // The silent server accepts but never replies, so the handshake deadline fires.
  EXPECT_EQ(error_text(connect_via_upstream("192.0.2.10", 443, "socks4://127.0.0.1:" + std::to_string(silent->port()),
                                            nullptr)),
            "SOCKS4 upstream handshake timed out");
}

}  // namespace
}  // namespace pelko::upstream
