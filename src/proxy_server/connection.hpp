#pragma once
// The local HTTP proxy's entry for one accepted connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay/connection.hpp"

namespace pelko::proxy_server {

// CONNECT tunnels and plain HTTP/1 requests (a relay::ConnectionEntry).
boost::asio::awaitable<void> handle_proxy_connection(boost::asio::ip::tcp::socket socket,
                                                     boost::asio::ip::tcp::endpoint peer, relay::SharedSetup setup);

}  // namespace pelko::proxy_server
