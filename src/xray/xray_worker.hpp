#pragma once
// One Xray worker run: the record named on the command line becomes an
// Xray-core configuration pinned to the physical network, Xray-core runs as
// this process's child until the record or its browser is gone or Xray-core
// ends, and the worker's files are removed when it stops.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "xray/stream_settings.hpp"

namespace pelko::xray {

// Makes Xray-core reach its server through an IPv4 address that the DIRECT
// resolver found, leaving through the physical adapter: the first server
// entry's address (settings.vnext[0], else settings.servers[0]) is replaced
// by that address, and unless it is a loopback address the outbound's
// streamSettings.sockopt.interface names the adapter. Throws Error:
// "Missing VLESS endpoint", "Missing VLESS port", the resolver's error,
// "No physical IPv4 endpoint", "No physical network interface".
boost::asio::awaitable<void> pin_xray_outbound(Json* document);

// The whole run for the record at `config_path`. Nothing on a normal stop
// (record removed, or its browser gone, in two checks in a row, or SIGTERM
// or SIGINT, which it takes from its start on); otherwise the failure, a
// coded JSON text. Xray-core has been ended and reaped when this returns.
boost::asio::awaitable<std::optional<Error>> run_xray_worker(std::string config_path);

}  // namespace pelko::xray
