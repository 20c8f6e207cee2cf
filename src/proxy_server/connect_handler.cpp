#include "proxy_server/connection.hpp"

namespace pelko::proxy_server {

boost::asio::awaitable<void> handle_proxy_connection(boost::asio::ip::tcp::socket socket,
                                                     boost::asio::ip::tcp::endpoint /*peer*/, SharedSetup /*setup*/) {
  // The HTTP proxy handler is not built yet: the connection is closed.
  boost::system::error_code ec;
  socket.close(ec);
  co_return;
}

}  // namespace pelko::proxy_server
