#pragma once
// The upstream HTTP client: plain requests sent through an http, https or
// socks5 upstream with libcurl, one shared client per upstream text, kept for
// the life of the process.
//
// All transfers of the process run on one libcurl multi handle driven by its
// own thread, so connections to an upstream are pooled and no runtime thread
// ever blocks. Redirects are never followed, bodies are never decoded, only
// http and https URLs are fetched, and the program's own NO_PROXY=* does not
// apply.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "upstream/http_message.hpp"

namespace pelko::proxy_server {

struct UpstreamHttpRequest {
  std::string method;  // GET, POST, PUT, DELETE, PATCH or HEAD
  std::string url;     // absolute URL of the target, with its scheme
  std::string host;    // the host `url` must read as (an IPv6 address in brackets): nothing else is sent
  // The path and query as the browser wrote them: the request line carries
  // them as they are (an empty query, bytes outside ASCII and all), behind
  // the scheme and authority that libcurl read from `url` when an HTTP proxy
  // is sent the absolute form. Empty: libcurl writes its own reading of `url`.
  std::string path_and_query;
  std::vector<upstream::HeaderField> headers;  // sent as given, in order (empty values allowed)
  // The body, or its first bytes when `body_stream` is set: the rest streams
  // to the upstream as the browser sends it, on a connection of its own
  // (a streamed body cannot be sent again on a fresh connection).
  std::string body;
  std::shared_ptr<upstream::RequestBodyStream> body_stream;
};

struct UpstreamHttpOutcome {
  enum class Stage {
    Done,     // the whole answer is in `status`, `headers`, `body`
    Send,     // no answer head arrived: connect, proxy refusal, time-out, bad URL
    Body,     // the head arrived but the body could not be read (or was too large)
    Aborted,  // the caller gave up (cancellation), or the streamed body broke off
  };
  Stage stage = Stage::Send;
  std::string error;  // the client's text for a failure
  unsigned status = 0;
  std::vector<upstream::HeaderField> headers;  // as received, names lower-cased, in order
  std::string body;
  std::uint64_t body_sent = 0;  // request body bytes handed to the upstream
};

class UpstreamHttpClient {
 public:
  UpstreamHttpClient(std::string proxy_url, std::string username, std::string password);
  ~UpstreamHttpClient();
  UpstreamHttpClient(const UpstreamHttpClient&) = delete;
  UpstreamHttpClient& operator=(const UpstreamHttpClient&) = delete;

  // The proxy every request goes through, without credentials:
  // "http://host:port" or "socks5h://host:port".
  const std::string& proxy_url() const noexcept { return proxy_url_; }
  bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }
  const std::string& proxy_username() const noexcept { return username_; }

  // Sends one request and collects the whole answer (body capped at
  // kMaxPlainBodyBytes). Never throws; a cancelled wait answers Aborted. A
  // request goes out on a connection kept from an earlier one when there is
  // one; when that connection ends without an answer, an idempotent request
  // (GET, HEAD, PUT, DELETE) is sent again on a new one, any other (POST,
  // PATCH) answers Send and is not sent again.
  boost::asio::awaitable<UpstreamHttpOutcome> execute(UpstreamHttpRequest request) const;

 private:
  std::string proxy_url_;
  std::string username_;
  std::string password_;
};

// Connect and read deadlines of every client (the read deadline has
// whole-second resolution).
struct UpstreamClientTimeouts {
  std::chrono::milliseconds connect{20000};
  std::chrono::seconds read{60};
};
// The process's deadlines: an immutable snapshot, read once per request.
std::shared_ptr<const UpstreamClientTimeouts> upstream_client_timeouts();
// Replaces the snapshot (tests scale the deadlines down).
void set_upstream_client_timeouts_for_tests(UpstreamClientTimeouts timeouts);

// Tests only: the thread that runs the transfers leaves its loop after the
// round it is in, as a thread that ended for any reason would.
void end_client_thread_for_tests();

// The client for an upstream text, built on first use and cached under the
// exact text. Errors: the URL parser's message, "SOCKS4 should be handled
// manually", "Unsupported proxy scheme: {}". Failures are not cached.
Result<std::shared_ptr<const UpstreamHttpClient>> upstream_http_client(const std::string& upstream);

// Number of cached clients (tests).
std::size_t upstream_client_count();

}  // namespace pelko::proxy_server
