// The local SOCKS5 server's handling of one browser connection: greeting,
// request (every address type), blocklist, replies, refused roads.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "proxy_setup.hpp"
#include "socks5_local/socks5_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  static const relay::SharedSetup setup = fuzz::closed_upstream_setup("socks5");
  fuzz::feed_connection(fuzz::as_text(data, size), [](fuzz::tcp::socket socket) {
    return socks5_local::handle_socks5_client(std::move(socket), fuzz::tcp::endpoint(), setup);
  });
  return 0;
}
