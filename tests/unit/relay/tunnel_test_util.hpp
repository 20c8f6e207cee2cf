#pragma once
// Helpers for the tunnel and CONNECT handler tests: connected socket pairs
// with the test's blocking end on one side and an Asio socket on the other.
// Loops, loopback sockets and log capture come from tests/support.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "support/coro.hpp"
#include "support/log_capture.hpp"
#include "support/sockets.hpp"

namespace pelko::tunnel_testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace pelko::testing;

// A connected pair: the test's blocking end and an Asio socket on `ctx`.
struct SocketPair {
  Fd test_end;
  tcp::socket proxy_end;
};

// `test_end_buffers`, when set, fixes the test end's kernel buffers before
// it connects.
inline SocketPair make_socket_pair(asio::io_context& ctx, int test_end_buffers = 0) {
  std::uint16_t port = 0;
  Fd listener = listen_loopback(port);
  Fd test_end = connect_loopback(port, std::chrono::milliseconds(0), test_end_buffers);
  Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  tcp::socket s(ctx);
  s.assign(tcp::v4(), accepted.release());
  return {std::move(test_end), std::move(s)};
}

inline std::string make_payload(std::size_t size, unsigned seed) { return random_bytes<std::string>(size, seed); }

}  // namespace pelko::tunnel_testing
