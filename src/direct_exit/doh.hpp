#pragma once
// One DNS-over-HTTPS exchange (RFC 8484 GET) over a TCP connection pinned to
// the physical adapter.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "direct_exit/settings.hpp"

namespace pelko::direct_exit {

// Asks `server` for the encoded query (URL-safe base64 without padding) and
// returns the IPv4 addresses of the answer's A records, possibly none. The
// TLS name, Host value and extra trust anchor come from the settings. The
// socket is pinned to `if_index` and bound to `local_ipv4` unless the server
// is on loopback. Throws Error; abandoning it closes the connection.
boost::asio::awaitable<std::vector<Ipv4>> query_doh_direct(Ipv4 local_ipv4, std::uint32_t if_index, ServerAddr server,
                                                           std::string encoded_query, std::uint16_t id);

}  // namespace pelko::direct_exit
