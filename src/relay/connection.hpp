#pragma once
// What every accepted connection of a worker is handed, whichever local
// protocol serves it: the upstream, the bypass rules and the blocklist,
// shared read-only by all connections.

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/blocklist.hpp"
#include "upstream/bypass_rules.hpp"

namespace pelko::relay {

struct ConnectionSetup {
  // None for DIRECT (the record's upstream text is exactly "DIRECT").
  std::optional<std::string> upstream;
  upstream::BypassRules bypass_rules;
  DnsBlocklist blocklist;
};

using SharedSetup = std::shared_ptr<const ConnectionSetup>;

// Serves one accepted connection to its end; failures stay inside.
using ConnectionEntry = boost::asio::awaitable<void> (*)(boost::asio::ip::tcp::socket socket,
                                                          boost::asio::ip::tcp::endpoint peer, SharedSetup setup);

// Appends to `out` what the connection has already received, up to 4 KiB,
// without waiting: the count, 0 at the end of the stream, or -1 with errno
// (EAGAIN: nothing has arrived yet).
inline long receive_arrived(int fd, std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, 4096> chunk;
  ssize_t k = 0;
  do {
    k = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  } while (k < 0 && errno == EINTR);
  if (k > 0) out.insert(out.end(), chunk.data(), chunk.data() + k);
  return static_cast<long>(k);
}

// One read of a request from an accepted connection, appended to `out`: what
// has arrived is taken at once (a browser sends its request right behind
// the connect), and only when nothing has does this wait for readiness. An
// idle connection holds no buffer. The count, 0 at the end of the stream, or
// the failure.
inline boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_request_bytes(
    boost::asio::ip::tcp::socket& socket, std::vector<std::uint8_t>& out) {
  for (;;) {
    const long k = receive_arrived(socket.native_handle(), out);
    if (k >= 0) co_return std::pair{boost::system::error_code(), static_cast<std::size_t>(k)};
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return std::pair{boost::system::error_code(errno, boost::system::system_category()), std::size_t{0}};
    }
    auto [ec] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::pair{ec, std::size_t{0}};
  }
}

}  // namespace pelko::relay
