// The local HTTP proxy's intake of plain requests, exactly as the worker
// serves a browser connection (sniffing, the HTTP/1 engine with the worker's
// limits, target parsing, the blocklist answer, the refused road).

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "proxy_server/connection.hpp"
#include "proxy_setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  static const relay::SharedSetup setup = fuzz::closed_upstream_setup();
  fuzz::feed_connection(fuzz::as_text(data, size), [](fuzz::tcp::socket socket) {
    return proxy_server::handle_proxy_connection(std::move(socket), fuzz::tcp::endpoint(), setup);
  });
  return 0;
}
