#pragma once
// The SOCKS5 greeting and request of the VPN worker's clients (RFC 1928, no
// authentication), read from what a client has sent so far. Pure functions:
// they never wait, they say how the bytes buffered so far stand.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/ip_address.hpp"

namespace pelko::vpn {

inline constexpr std::uint8_t kSocksCmdConnect = 0x01;
inline constexpr std::uint8_t kSocksCmdUdpAssociate = 0x03;

struct GreetingParse {
  enum class Status {
    NeedMore,   // a proper beginning, not complete yet
    NotSocks5,  // the first byte is not 5
    Complete,
  };
  Status status = Status::NeedMore;
  std::size_t length = 0;  // Complete: the greeting's bytes (the methods are not examined)
};
GreetingParse parse_socks5_greeting(std::span<const std::uint8_t> in) noexcept;

struct Socks5Request {
  enum class Target { Address, Name };
  std::uint8_t command = 0;
  Target target = Target::Address;
  IpEndpoint address;  // Address: IPv4 (ATYP 1) or IPv6 (ATYP 4), with the port
  std::string name;    // Name (ATYP 3): as UTF-8, ill-formed sequences as U+FFFD
  std::uint16_t port = 0;
  std::size_t length = 0;  // the request's bytes
};

struct RequestParse {
  enum class Status {
    NeedMore,
    NotSocks5,               // the first byte is not 5
    UnsupportedCommand,      // neither CONNECT nor UDP ASSOCIATE (request.command says which)
    UnsupportedAddressType,  // ATYP other than 1, 3 and 4
    Complete,
  };
  Status status = Status::NeedMore;
  Socks5Request request;
};
// The command is judged as soon as its byte is in, before the address.
RequestParse parse_socks5_request(std::span<const std::uint8_t> in);

}  // namespace pelko::vpn
