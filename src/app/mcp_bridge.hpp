#pragma once
// Building blocks of `mcp-bridge`: classifying standard-input lines, the error
// answer, the session-id rule, decoding answer bodies by their charset, the
// line reader and the HTTP client. The loop itself is run_mcp_bridge
// (app/commands.hpp).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelko::app::mcp {

// ---- lines -----------------------------------------------------------------

// True when the line holds nothing but Unicode white space (the line is valid UTF-8).
bool is_blank(std::string_view line) noexcept;

// A request wants its answer written; a notification's answer is dropped.
struct Message {
  bool is_request = true;
  // The "id" member of a request object as it was; null for a line that is not JSON.
  nlohmann::json id;
};
// An object with a non-null "id" and any line that is not JSON are requests;
// every other JSON value is a notification.
Message classify(std::string_view line);

// The line written for a request whose POST failed, keys in sorted order:
// {"error":{"code":-32000,"message":"HTTP error: <text>"},"id":<id>,"jsonrpc":"2.0"}
std::string error_answer(const nlohmann::json& id, std::string_view client_error);

// The session id carried by a raw "mcp-session-id" header value (optional
// white space around it removed), when it consists only of tab and 0x20-0x7E.
std::optional<std::string> usable_session_id(std::string_view raw_value);

// ---- charsets --------------------------------------------------------------

// The "charset" parameter of a media type ("text/plain; charset=\"latin1\"" ->
// "latin1"); nullopt when there is none or the media type does not parse.
std::optional<std::string> charset_param(std::string_view content_type);

// Decodes an answer body to UTF-8 the way browsers decode text: the charset
// of `content_type` picks the encoding (UTF-8 when absent or unknown), a
// byte-order mark wins over it and is removed, malformed input becomes U+FFFD.
std::string decode_body(std::string_view content_type, std::string_view body);

// ---- standard input --------------------------------------------------------

// Reads lines from a file descriptor: a line ends at a line feed, which is
// removed together with one carriage return right before it; a last line
// without a line feed counts too.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line; nullopt at end of input, on a read error, or for a line
  // that is not valid UTF-8 (input ends there).
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for a line feed
  bool ended_ = false;
};

// Writes all of `bytes` to a file descriptor; false when it could not.
bool write_all(int fd, std::string_view bytes) noexcept;

// ---- HTTP ------------------------------------------------------------------

struct PostResult {
  // Set when no response arrived (connection, TLS, URL or protocol error);
  // the text never contains the URL's path, query or user info.
  std::optional<std::string> error;
  int status = 0;
  // The first "mcp-session-id" value of the response, as received (trimmed).
  std::optional<std::string> session_header;
  // The first "Content-Type" value of the response.
  std::string content_type;
  // False when the body could not be read completely (or was not wanted).
  bool body_complete = false;
  std::string body;
};

// One HTTP client for the bridge's life: connections are reused, redirects
// are not followed, no proxy is used, TLS certificates and host names are
// checked against the system store (plus PELKO_PROXY_CA_FILE when set). A
// request is sent once: one whose connection ends without an answer fails,
// on a reused connection too.
class HttpClient {
 public:
  explicit HttpClient(std::string url);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` as JSON. With want_body false the response is dropped as
  // soon as its head is in (the body is not read).
  PostResult post(std::string_view body, const std::optional<std::string>& session_id, bool want_body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelko::app::mcp
