// The VPN worker's SOCKS5 greeting and request, as a client's bytes arrive:
// the greeting from the front of the input, then the request behind it. A
// complete request fits the bytes it was read from, and each shorter prefix
// only asks for more; an address request's bytes are what the SOCKS5 codec
// writes for its target, and a name is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/text.hpp"
#include "socks5_local/socks5_codec.hpp"
#include "vpn/vpn_socks_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko::vpn;
  const std::span<const std::uint8_t> in(data, size);
  const auto greeting = parse_socks5_greeting(in);
  if (greeting.status != GreetingParse::Status::Complete) return 0;
  if (greeting.length > size) std::abort();
  const auto rest = in.subspan(greeting.length);
  const auto parsed = parse_socks5_request(rest);
  if (parsed.status != RequestParse::Status::Complete) return 0;
  const Socks5Request& r = parsed.request;
  if (r.length > rest.size() || r.length < 7) std::abort();
  for (std::size_t n = 0; n < r.length; ++n) {
    if (parse_socks5_request(rest.first(n)).status != RequestParse::Status::NeedMore) std::abort();
  }
  if (r.target == Socks5Request::Target::Address) {
    std::uint8_t out[19];
    const std::size_t n = pelko::socks5_local::write_socks5_address(out, r.address);
    if (n != r.length - 3 || std::memcmp(out, rest.data() + 3, n) != 0) std::abort();
  } else if (!pelko::text::is_valid_utf8(r.name)) {
    std::abort();
  }
  return 0;
}
