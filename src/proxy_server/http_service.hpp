#pragma once
// The local proxy's HTTP/1 service: serves plain (absolute-form) requests on
// a browser connection whose first bytes were already read.

#include <boost/asio/awaitable.hpp>

#include "relay/connection.hpp"
#include "upstream/upstream.hpp"

namespace pelko::proxy_server {

// Runs the HTTP/1 server connection on `client` until it closes; failures stay inside.
boost::asio::awaitable<void> serve_http1_with_proxy_service(upstream::PrefixedStream client, relay::SharedSetup setup);

}  // namespace pelko::proxy_server
