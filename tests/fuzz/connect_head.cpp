// The CONNECT road of the local HTTP proxy: the head reader, the request
// line and target parser, the blocklist answer. The input follows the
// method name the browser sent.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "proxy_server/connection.hpp"
#include "proxy_setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  static const relay::SharedSetup setup = fuzz::closed_upstream_setup();
  std::string bytes = "CONNECT";
  bytes.append(fuzz::as_text(data, size));
  fuzz::feed_connection(bytes, [](fuzz::tcp::socket socket) {
    return proxy_server::handle_proxy_connection(std::move(socket), fuzz::tcp::endpoint(), setup);
  });
  return 0;
}
