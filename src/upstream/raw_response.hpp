#pragma once
// Building blocks of the raw HTTP/1 response reader and of the SOCKS4 road, exposed
// for tests. No networking headers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upstream/http_message.hpp"

namespace pelko::upstream {

inline constexpr std::size_t kMaxResponseHeaderBytes = 65536;
inline constexpr std::size_t kMaxBufferedResponseBytes = 10485760;

// The status of a status line: its second word as a number in 100..999.
std::optional<unsigned> parse_status_line(std::string_view line);

struct ParsedHead {
  std::optional<unsigned> status;
  std::vector<HeaderField> fields;  // lower-case names, trimmed values, in order
  std::optional<std::uint64_t> content_length;  // the last readable one
  bool bad_length = false;  // a Content-Length that is no number, or lengths that disagree
  bool chunked = false;         // Transfer-Encoding ends in chunked
  bool transfer_coded = false;  // Transfer-Encoding is present: it overrides any Content-Length
  std::vector<std::string> connection_tokens;  // lower-case
};
// Parses a head (status line, fields, blank line).
ParsedHead parse_response_head(std::string_view head);

// Incremental decoder of a chunked body.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Complete, Malformed, TooLarge };
  // Consumes what it can from the front of `in`, appending data to `body`
  // (never beyond max_body bytes).
  Status feed(std::string& in, std::string& body, std::size_t max_body);

 private:
  enum class State { Size, Data, DataEnd, Trailers, Done };
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
};

// The request head written to the target through the SOCKS4 upstream.
std::string build_socks4_http_head(const PlainRequest& request, const std::string& target_host,
                                   std::uint16_t target_port, const std::string& path_and_query);
// A SOCKS4 CONNECT request: IPv4 literals in the plain form
// (04 01 <port> <addr> 00), anything else in the 4a name form
// (04 01 <port> 00 00 00 01 00 <host> 00).
std::vector<std::uint8_t> build_socks4_request(std::string_view host, std::uint16_t port);

}  // namespace pelko::upstream
