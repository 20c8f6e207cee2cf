#pragma once
// Plain HTTP request and response values exchanged between the HTTP/1 service
// and the roads that forward plain requests, and the sending of a request's
// body as it streams in. The service converts from and to its own engine's
// types.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

namespace pelko::upstream {

// One header field. Names are lower case (the engine hands them so).
using HeaderField = std::pair<std::string, std::string>;

// Fields that describe one connection, not the message: never passed on
// (connection, keep-alive, te, trailer, transfer-encoding, upgrade, the
// proxy-* fields, and content-length, which the writer sets itself).
bool is_hop_by_hop_field(std::string_view lower_name) noexcept;
// The field names a Connection value lists, lower-cased and trimmed: hop-by-hop as well.
std::vector<std::string> connection_tokens(std::string_view value);

// A token of HTTP (a field name, a coding name): one or more of the visible
// ASCII characters other than separators.
bool is_http_token(std::string_view text) noexcept;

// What the Transfer-Encoding fields of a message say about its framing.
// Codings are matched without regard to case, their parameters ignored.
struct TransferCodings {
  bool chunked_last = false;  // the final coding is chunked: the body is chunk-framed
  bool others = false;        // codings other than chunked (gzip, unknown names)
  bool malformed = false;     // an empty list, a name that is no token, chunked before the end or with parameters
};
// `value` holds every Transfer-Encoding field of the message, joined by ", ".
TransferCodings parse_transfer_codings(std::string_view value);

// Thrown when a request body cannot be read to its end: the browser left
// or broke its framing, or the body went over the cap. A road that meets it
// drops its connection to the target, so that the target never sees a whole
// request; the HTTP/1 service then decides what the browser is told.
struct RequestBodyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The part of a request body that is still on the browser's connection,
// read on demand while the request goes out.
class RequestBodyStream {
 public:
  virtual ~RequestBodyStream() = default;
  // The length the browser announced for the whole body (the bytes already in
  // PlainRequest::body included); nullopt for a chunked body.
  virtual std::optional<std::uint64_t> declared_length() const noexcept = 0;
  // Reads between 1 and buf.size() bytes; 0 once the body has ended. Throws
  // RequestBodyError when the body cannot be read to its end.
  virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buf) = 0;
};

// A browser's plain (non-CONNECT) request.
struct PlainRequest {
  std::string method;               // as received, e.g. "GET"
  std::string target;               // request target as received (absolute form for a proxy)
  unsigned version = 11;            // 10 = HTTP/1.0, 11 = HTTP/1.1
  std::vector<HeaderField> headers;  // in arrival order
  // The body when `body_stream` is null; otherwise its first bytes, and the
  // rest follows from the stream while the request is sent.
  std::string body;
  std::shared_ptr<RequestBodyStream> body_stream;
};

// Where a plain request goes, as the request handler read its URL. The roads
// dial, resolve or name to an upstream `host` and nothing else: it is the
// host's one reading, which the lists judged. The URL's own host stays what
// the request means to the target (its Host field) and what the statistics
// count it under.
struct PlainTarget {
  std::string scheme;          // the URL's, lower case
  std::string host;            // the one reading: a name, dotted IPv4, or IPv6 without brackets
  std::uint16_t port = 80;     // the URL's port, else 80 (whatever the scheme)
  std::string url_host;        // as the URL parser wrote it (an IPv6 literal in brackets)
  std::string path_and_query;  // as the browser wrote them after the authority, "/" when empty
                               // (an http URL's backslashes in the path as slashes)
};

// Pieces of a streamed body are read and written this large.
inline constexpr std::size_t kRequestBodyPiece = 65536;

// The length of the whole body when it is known before sending: the bytes in
// hand, or the announced length of a streamed body.
std::optional<std::uint64_t> request_body_length(const PlainRequest& r) noexcept;
// The framing field line (with its line end) for the body as send_request
// writes it: "content-length: N" when the length is known and the body is not
// empty or the browser announced a length, "transfer-encoding: chunked" for a
// streamed body of unknown length, else nothing. Names are written
// "Content-Length" style when `capitalised`.
std::string request_body_framing(const PlainRequest& r, bool capitalised = false);

// Writes every buffer whole; throws on failure.
using RequestWriter = std::function<boost::asio::awaitable<void>(std::span<const boost::asio::const_buffer>)>;
// Sends `head` (whole, with the framing field of request_body_framing and the
// blank line) and the body: the bytes in hand together with the head, then
// the stream's pieces as they arrive, chunk-framed when the length is
// unknown. Returns the number of body bytes sent. Throws what the writer
// throws, and RequestBodyError when the body breaks off.
boost::asio::awaitable<std::uint64_t> send_request(std::string_view head, PlainRequest& r, const RequestWriter& write);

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
