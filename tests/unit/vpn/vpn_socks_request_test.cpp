// The VPN worker's SOCKS5 greeting and request from the bytes buffered so far.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpn/vpn_socks_request.hpp"

namespace pelko::vpn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies every character, so embedded NUL bytes in the length-built test strings survive as bytes.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The greeting is a version byte 05, a method count, and that many method bytes. It is Complete
// only once all the declared methods have arrived, so 05 02 00 still needs more. A count of zero
// is accepted, giving a length of 2. Trailing bytes after the methods are not counted: in 05 01 02
// 05 01 the length is 3. A first byte other than 05 is NotSocks5.
TEST(VpnSocksRequest, Greeting) {
  using S = GreetingParse::Status;
  struct Case {
    std::string in;
    S status;
    std::size_t length;
  };
  const Case cases[] = {
      {"", S::NeedMore, 0},
      {std::string("\x05", 1), S::NeedMore, 0},
      {std::string("\x05\x02\x00", 3), S::NeedMore, 0},
      {std::string("\x05\x00", 2), S::Complete, 2},
      {std::string("\x05\x01\x02\x05\x01", 5), S::Complete, 3},  // user/password only: still answered 05 00
      {std::string("\x04\x01", 2), S::NotSocks5, 0},
      {"GET / HTTP/1.1", S::NotSocks5, 0},
  };
  for (const auto& c : cases) {
    const auto r = parse_socks5_greeting(bytes(c.in));
    // The input size identifies the failing case, because the inputs hold unprintable bytes.
    EXPECT_EQ(r.status, c.status) << c.in.size();
    EXPECT_EQ(r.length, c.length) << c.in.size();
  }
}

// The length is the 4-byte header, plus the address, plus a 2-byte big-endian port. For example,
// IPv4 is 4+4+2=10, so the trailing "early" bytes are excluded; IPv6 is 4+16+2=22; the name "a" is
// 4+1+1+2=8.
TEST(VpnSocksRequest, Requests) {
  using S = RequestParse::Status;
  struct Case {
    const char* what;
    std::string in;
    S status;
    std::string target;  // address text or name; empty when not complete
    std::uint16_t port;
    std::size_t length;
  };
  // fd98, then 13 zero bytes, then 01 make the 16 address bytes that print as fd98::1.
  const std::string v6addr = std::string("\xfd\x98", 2) + std::string(13, '\0') + "\x01";
  // The ports 1f90, 0050 and 01bb read as 8080, 80 and 443. The invalid name byte ff comes back as
  // the UTF-8 replacement character. BIND and command 9 are refused as soon as the command byte is
  // seen.
  const Case cases[] = {
      {"IPv4 with early bytes", std::string("\x05\x01\x00\x01\x0a\x62\x00\x01\x1f\x90", 10) + "early", S::Complete,
       "10.98.0.1", 8080, 10},
      {"IPv6", std::string("\x05\x01\x00\x04", 4) + v6addr + std::string("\x00\x50", 2), S::Complete, "fd98::1", 80,
       22},
      {"one-byte name", std::string("\x05\x01\x00\x03\x01" "a\x00\x50", 8), S::Complete, "a", 80, 8},
      {"empty name", std::string("\x05\x01\x00\x03\x00\x00\x50", 7), S::Complete, "", 80, 7},
      {"name with a bad byte", std::string("\x05\x01\x00\x03\x02" "a\xff\x01\xbb", 9), S::Complete, "a\xEF\xBF\xBD",
       443, 9},
      {"UDP ASSOCIATE", std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10), S::Complete, "0.0.0.0", 0, 10},
      {"name cut short", std::string("\x05\x01\x00\x03\x09" "echo", 9), S::NeedMore, "", 0, 0},
      {"IPv6 cut short", std::string("\x05\x01\x00\x04\xfd", 5), S::NeedMore, "", 0, 0},
      {"BIND", std::string("\x05\x02", 2), S::UnsupportedCommand, "", 0, 0},
      {"command 9", std::string("\x05\x09\x00\x01", 4), S::UnsupportedCommand, "", 0, 0},
      {"address type 9", std::string("\x05\x01\x00\x09\0\0", 6), S::UnsupportedAddressType, "", 0, 0},
      {"SOCKS4", std::string("\x04\x01\x00\x50", 4), S::NotSocks5, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = parse_socks5_request(bytes(c.in));
    EXPECT_EQ(r.status, c.status);
    // Only a complete parse carries a request, so the target, port and length are checked for
    // those cases alone.
    if (r.status != S::Complete) continue;
    const auto& q = r.request;
    // Name targets compare as text; IPv4 and IPv6 targets compare through the address's printed
    // form.
    EXPECT_EQ(q.target == Socks5Request::Target::Name ? q.name : q.address.address.to_string(), c.target);
    EXPECT_EQ(q.port, c.port);
    EXPECT_EQ(q.length, c.length);
  }
}

}  // namespace
}  // namespace pelko::vpn
