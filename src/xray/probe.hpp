#pragma once
// Whether Xray-core's password-protected SOCKS5 inbound on 127.0.0.1 is up:
// a SOCKS5 greeting that offers only user name and password authentication,
// then the RFC 1929 exchange with the worker's credentials.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "xray/worker_record.hpp"

namespace pelko::xray {

inline constexpr std::chrono::milliseconds kProbeDeadline{750};

// True only when the record names a live Xray-core process (xray_pid with
// the same start time as xray_pid_start_time) and, within 750 ms, the inbound
// on local_port accepts the record's username and password. Never fails.
boost::asio::awaitable<bool> probe_xray_socks_auth(const XrayWorkerConfig& record);

// The exchange alone, within `deadline`: connect to 127.0.0.1:port, send
// 05 01 02 and expect 05 02, send the credentials and expect 01 00.
boost::asio::awaitable<bool> socks_password_exchange(std::uint16_t port, std::string username, std::string password,
                                                     std::chrono::milliseconds deadline);

}  // namespace pelko::xray
