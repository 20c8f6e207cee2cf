// mcp-bridge <url>: relays JSON-RPC messages between standard input/output
// and an HTTP MCP server, strictly one message at a time.

#include <unistd.h>

#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/mcp_bridge.hpp"

namespace pelko::app {

int run_mcp_bridge(const std::string& url) {
  mcp::HttpClient client(url);
  mcp::LineReader input(STDIN_FILENO);
  std::optional<std::string> session_id;

  // Input ends the bridge: end of file, a read error or a line that is not UTF-8.
  while (std::optional<std::string> line = input.next()) {
    if (mcp::is_blank(*line)) continue;
    const mcp::Message message = mcp::classify(*line);
    mcp::PostResult answer = client.post(*line, session_id, message.is_request);

    if (answer.error) {
      // A failed notification is dropped; a failed request gets an error answer.
      if (message.is_request) mcp::write_all(STDOUT_FILENO, mcp::error_answer(message.id, *answer.error) + "\n");
      continue;
    }
    if (answer.session_header) {
      if (auto id = mcp::usable_session_id(*answer.session_header)) session_id = std::move(*id);
    }
    if (!message.is_request || !answer.body_complete) continue;
    std::string text = mcp::decode_body(answer.content_type, answer.body);
    text += '\n';
    // A broken standard output is ignored; the input is still consumed.
    mcp::write_all(STDOUT_FILENO, text);
  }
  return 0;
}

}  // namespace pelko::app
