// The MCP bridge's handling of what its two sides send: JSON lines from
// standard input (request or notification, the id kept as it was), the
// session id header, the charset parameter and the decoding of answer
// bodies in any charset. The first line is the content type, the second the
// session id header value, the rest the body (also classified as a line).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/mcp_bridge.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  namespace mcp = app::mcp;
  fuzz::Input in(data, size);
  const std::string content_type = in.piece();
  const std::string session = in.piece();
  const std::string body = in.rest();

  (void)mcp::charset_param(content_type);
  const std::string decoded = mcp::decode_body(content_type, body);
  if (!text::is_valid_utf8(decoded)) std::abort();
  (void)mcp::usable_session_id(session);
  if (text::is_valid_utf8(body)) {
    (void)mcp::is_blank(body);
    const mcp::Message message = mcp::classify(body);
    if (message.is_request) {
      const std::string answer = mcp::error_answer(message.id, session);
      if (answer.find('\n') != std::string::npos || !nlohmann::json::accept(answer)) std::abort();
    }
  }
  return 0;
}
