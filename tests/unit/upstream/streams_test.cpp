// The stream kinds of an outbound leg on real loopback sockets.

#include <gtest/gtest.h>

#include "upstream/upstream.hpp"
#include "upstream_test_util.hpp"

namespace pelko::upstream {
namespace {

using namespace testing;
using tcp = asio::ip::tcp;

// A connected pair of sockets on 127.0.0.1.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> socket_pair() {
  // Binding to port 0 lets the OS pick a free port, which local_endpoint then reports. Awaiting
  // the connect before the accept does not stall, because the kernel completes a loopback
  // handshake into the listen backlog.
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await acc.async_accept(asio::use_awaitable);
  co_return std::make_pair(std::move(a), std::move(b));
}

// The buffer is sized to `max` and cut to the count read, so a zero-byte read gives "" and the
// tests use that to stand for the end of the stream.
asio::awaitable<std::string> read_some_text(UpstreamStream& s, std::size_t max) {
  std::string buf(max, '\0');
  std::size_t n = co_await s.read_some(asio::buffer(buf));
  buf.resize(n);
  co_return buf;
}

// With a 10-byte prefix and socket data already waiting, reads of 4, 4 and 100 bytes give 4, 4 and
// 2 bytes. A read never mixes leftover prefix bytes with socket bytes.
TEST(PrefixedStream, PrefixFirstNeverJoinedWithSocketData) {
  run_co([]() -> asio::awaitable<void> {
    auto [mine, peer] = co_await socket_pair();
    // Socket data is already waiting when the reads start.
    co_await asio::async_write(peer, asio::buffer(std::string("SOCKET")), asio::use_awaitable);
    auto s = make_upstream_stream(PrefixedStream(std::move(mine), std::string_view("0123456789")));
    EXPECT_EQ(s->kind(), UpstreamStream::Kind::Prefixed);
    EXPECT_EQ(s->pending_prefix_size(), 10u);
    EXPECT_EQ(co_await read_some_text(*s, 4), "0123");
    EXPECT_EQ(co_await read_some_text(*s, 4), "4567");
    // Room for more, but only the prefix's rest comes.
    EXPECT_EQ(co_await read_some_text(*s, 100), "89");
    EXPECT_EQ(s->pending_prefix_size(), 0u);
    std::string rest;
    while (rest.size() < 6) rest += co_await read_some_text(*s, 100);
    EXPECT_EQ(rest, "SOCKET");
    // The end comes only from the socket.
    peer.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_some_text(*s, 100), "");
  }());
}

// Writes go straight to the socket while the prefix is unread, so the prefix stays at 6 bytes.
// With an empty prefix, the first read already comes from the socket.
TEST(PrefixedStream, EmptyPrefixAndWritesWhilePrefixPending) {
  run_co([]() -> asio::awaitable<void> {
    auto [mine, peer] = co_await socket_pair();
    auto s = make_upstream_stream(PrefixedStream(std::move(mine), std::string_view("unread")));
    co_await s->write_all(asio::buffer(std::string("to-peer")));
    std::string got(7, '\0');
    co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, "to-peer");
    EXPECT_EQ(s->pending_prefix_size(), 6u);

    auto [m2, p2] = co_await socket_pair();
    auto e = make_upstream_stream(PrefixedStream(std::move(m2), std::vector<std::uint8_t>{}));
    co_await asio::async_write(p2, asio::buffer(std::string("x")), asio::use_awaitable);
    EXPECT_EQ(co_await read_some_text(*e, 10), "x");
    p2.close();
    // Closing the peer ends the stream, which read_some reports as a zero-byte read rather than an
    // error.
    EXPECT_EQ(co_await read_some_text(*e, 10), "");
  }());
}

TEST(PrefixedStream, ServesAsioCompositeReads) {
  // An HTTP/1 engine reads through async_read_some: the prefix, then the socket.
  run_co([]() -> asio::awaitable<void> {
    auto [mine, peer] = co_await socket_pair();
    PrefixedStream ps(std::move(mine), std::string_view("GET / HT"));
    co_await asio::async_write(peer, asio::buffer(std::string("TP/1.1\r\n\r\n")), asio::use_awaitable);
    std::string got(18, '\0');
    // asio::async_read works on PrefixedStream directly, so the stream must meet Asio's async read
    // and write stream requirements. The 18 bytes are the 8 of the prefix followed by the 10 from
    // the socket.
    std::size_t n = co_await asio::async_read(ps, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(n, 18u);
    EXPECT_EQ(got, "GET / HTTP/1.1\r\n\r\n");
    co_await asio::async_write(ps, asio::buffer(std::string("ok")), asio::use_awaitable);
    std::string back(2, '\0');
    co_await asio::async_read(peer, asio::buffer(back), asio::use_awaitable);
    EXPECT_EQ(back, "ok");
  }());
}

TEST(UpstreamStreamKinds, VectoredWritesFlushAndRelease) {
  run_co([]() -> asio::awaitable<void> {
    const std::string ab = "ab", cd = "cd";
    // The empty buffer at the front checks that a zero-length entry is skipped and not taken as
    // the end of the list.
    std::vector<asio::const_buffer> list = {asio::const_buffer(), asio::buffer(ab), asio::buffer(cd)};
    {
      auto [mine, peer] = co_await socket_pair();
      auto s = make_upstream_stream(std::move(mine));
      EXPECT_TRUE(s->is_vectored());
      // The plain socket writes the whole list in one call: 0 + 2 + 2 = 4 bytes.
      EXPECT_EQ(co_await s->write_vectored(list), 4u);
      co_await s->flush();
      EXPECT_NE(s->plain_socket(), nullptr);
      EXPECT_TRUE(s->release_prefix().empty());
    }
    {
      auto [mine, peer] = co_await socket_pair();
      auto s = make_upstream_stream(PrefixedStream(std::move(mine), std::string_view("pre")));
      EXPECT_FALSE(s->is_vectored());
      // The prefixed kind is not vectored, so it writes only "ab" and returns 2. Callers must loop
      // on the returned count.
      EXPECT_EQ(co_await s->write_vectored(list), 2u);
      std::string got(2, '\0');
      co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
      EXPECT_EQ(got, "ab");
      co_await s->flush();
      // A relay that takes the socket takes the prefix first.
      EXPECT_NE(s->plain_socket(), nullptr);
      // release_prefix hands over the unread bytes and empties the prefix, so the socket's next
      // reader cannot see them twice.
      auto pre = s->release_prefix();
      EXPECT_EQ(std::string(pre.begin(), pre.end()), "pre");
      EXPECT_EQ(s->pending_prefix_size(), 0u);
    }
  }());
}

TEST(UpstreamStreamKinds, ShutdownAfterPeerResetSucceeds) {
  run_co([]() -> asio::awaitable<void> {
    auto [mine, peer] = co_await socket_pair();
    auto s = make_upstream_stream(std::move(mine));
    // A zero linger timeout makes close send RST instead of FIN.
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();  // RST
    std::string buf(10, '\0');
    // The read may throw or may return, depending on when the RST lands. Only a thrown error is
    // checked.
    try {
      co_await s->read_some(asio::buffer(buf));
    } catch (const Error& e) {
      EXPECT_EQ(e.os_code(), ECONNRESET) << e.text();
    }
    // Half-closing after a reset must complete without throwing.
    co_await s->shutdown_send();
    // Half-close of a healthy stream: the peer sees the end, we can still read.
    auto [m2, p2] = co_await socket_pair();
    auto t = make_upstream_stream(std::move(m2));
    co_await t->shutdown_send();
    std::string b(1, '\0');
    boost::system::error_code ec;
    // redirect_error puts the end of stream into `ec` instead of throwing it.
    co_await p2.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);
    co_await asio::async_write(p2, asio::buffer(std::string("z")), asio::use_awaitable);
    EXPECT_EQ(co_await read_some_text(*t, 5), "z");
  }());
}

TEST(UpstreamStreamKinds, ReadErrorsCarryOsText) {
  run_co([]() -> asio::awaitable<void> {
    auto [mine, peer] = co_await socket_pair();
    auto s = make_upstream_stream(std::move(mine));
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
    std::string buf(10, '\0');
    try {
      co_await s->read_some(asio::buffer(buf));
      ADD_FAILURE() << "read after reset succeeded";
    } catch (const Error& e) {
      // The expected text is the OS message for ECONNRESET with its Linux error number, so this
      // check assumes Linux.
      EXPECT_EQ(e.text(), "Connection reset by peer (os error 104)");
    }
  }());
}

}  // namespace
}  // namespace pelko::upstream
