#pragma once
// What every accepted connection of a worker is handed, whichever local
// protocol serves it: the upstream, the bypass rules and the blocklist,
// shared read-only by all connections.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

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

}  // namespace pelko::relay
