#pragma once
// The body of one proxy worker: reload the record, bind 127.0.0.1, publish
// the address, start the statistics tasks and the watchdog, and accept
// connections for ever (at most 512 served at once).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "proxy_server/connection.hpp"
#include "proxy_storage/proxy_config.hpp"

namespace pelko::proxy_server {

struct WorkerEntries {
  relay::ConnectionEntry http = &handle_proxy_connection;
  relay::ConnectionEntry socks5 = nullptr;  // the local SOCKS5 server; null: served as HTTP
};

// Returns only with the failure that ended start-up; otherwise serves for ever.
boost::asio::awaitable<Error> run_proxy_worker(proxy_storage::ProxyConfig config, WorkerEntries entries = {});

// Formats an optional value the way diagnostics show it: None, Some(8080), Some("text").
std::string optional_text(const std::optional<std::string>& value);
std::string optional_number(const std::optional<std::uint64_t>& value);
template <typename T>
std::string optional_number(const std::optional<T>& value) {
  return optional_number(value ? std::optional<std::uint64_t>(*value) : std::nullopt);
}

}  // namespace pelko::proxy_server
