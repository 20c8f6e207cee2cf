// The raw HTTP/1 answer reader of the SOCKS4 and Shadowsocks plain roads:
// status line, fields, Content-Length, chunked framing, end of stream, the
// caps, interim answers. The first byte says whether the request was HEAD.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "fuzz_support.hpp"
#include "upstream/raw_response.hpp"
#include "upstream/upstream.hpp"

namespace {

boost::asio::awaitable<void> read_answer(pelko::fuzz::tcp::socket socket, bool head) {
  auto stream = pelko::upstream::make_upstream_stream(std::move(socket));
  try {
    auto answer = co_await pelko::upstream::read_raw_http_response(*stream, head);
    if (answer.body.size() > pelko::upstream::kMaxBufferedResponseBytes) std::abort();
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  if (size == 0) return 0;
  const bool head = (data[0] & 1) != 0;
  fuzz::feed_connection(fuzz::as_text(data + 1, size - 1),
                        [head](fuzz::tcp::socket socket) { return read_answer(std::move(socket), head); });
  return 0;
}
