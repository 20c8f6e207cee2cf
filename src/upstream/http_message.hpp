#pragma once
// Plain HTTP request and response values exchanged between the HTTP/1 service
// and the roads that forward plain requests. No networking headers here: the
// service converts from and to its own engine's types.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelko::upstream {

// One header field. Names are lower case (the engine hands them so).
using HeaderField = std::pair<std::string, std::string>;

// Fields that describe one connection, not the message: never passed on
// (connection, keep-alive, te, trailer, transfer-encoding, upgrade, the
// proxy-* fields, and content-length, which the writer sets itself).
bool is_hop_by_hop_field(std::string_view lower_name) noexcept;
// The field names a Connection value lists, lower-cased and trimmed: hop-by-hop as well.
std::vector<std::string> connection_tokens(std::string_view value);

// A browser's plain (non-CONNECT) request, body collected.
struct PlainRequest {
  std::string method;               // as received, e.g. "GET"
  std::string target;               // request target as received (absolute form for a proxy)
  unsigned version = 11;            // 10 = HTTP/1.0, 11 = HTTP/1.1
  std::vector<HeaderField> headers;  // in arrival order
  std::string body;
  // False when the body could not be read to its end (client gone, over the
  // cap): such a request is answered 400 and never forwarded.
  bool body_complete = true;
};

// A complete answer to one plain request. Framing fields (content-length,
// transfer-encoding, connection) are never present: the server engine adds
// its own.
struct FullResponse {
  unsigned status = 200;
  unsigned version = 11;
  std::vector<HeaderField> headers;
  std::string body;

  // An answer built by the proxy itself: no header fields, a text body.
  static FullResponse text(unsigned status, std::string body) {
    FullResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

}  // namespace pelko::upstream
