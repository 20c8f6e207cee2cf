// The libcurl side of the upstream HTTP client: the callbacks that collect
// an answer and feed a streamed upload, the easy handle's settings, and the
// outcome of a transfer that ended. The thread that runs the transfers is in
// curl_thread.cpp.

#include "proxy_server/curl_transfer.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/callback_guard.hpp"
#include "common/io_error.hpp"
#include "common/ip_address.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "proxy_server/plain_request.hpp"
#include "upstream/raw_response.hpp"

namespace pelko::proxy_server {

namespace {

std::size_t take_header_line(Transfer* t, char* data, std::size_t size, std::size_t count) {
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->head_complete) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->status = upstream::parse_status_line(line).value_or(0);
    t->headers.clear();
    return n;
  }
  if (line.empty()) {
    // The end of a head; an interim answer is followed by the real one.
    if (t->status >= 200 || t->status == 0 || t->status == 101) t->head_complete = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    // An obsolete folded continuation line.
    t->headers.back().second += ' ';
    t->headers.back().second += text::trim(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->headers.emplace_back(text::to_lower_ascii(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1))));
  return n;
}

std::size_t take_body_data(Transfer* t, char* data, std::size_t size, std::size_t count) {
  const std::size_t n = size * count;
  if (t->body.size() + n > kMaxPlainBodyBytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

std::size_t give_upload_data(Transfer* t, char* dest, std::size_t size, std::size_t count) {
  UploadPipe& pipe = *t->upload;
  std::lock_guard lock(pipe.mutex);
  if (pipe.broken) return CURL_READFUNC_ABORT;
  const std::size_t available = pipe.ready.size() - pipe.taken;
  if (available == 0) {
    if (pipe.ended) return 0;
    pipe.paused = true;
    return CURL_READFUNC_PAUSE;
  }
  const std::size_t n = std::min(available, size * count);
  std::memcpy(dest, pipe.ready.data() + pipe.taken, n);
  pipe.taken += n;
  pipe.sent += n;
  if (pipe.taken == pipe.ready.size() && !pipe.ended) {
    asio::post(pipe.executor, [p = t->upload] {
      if (p->waiter) p->waiter->cancel();
    });
  }
  return n;
}

extern "C" std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return guarded_callback(t->failure, CURL_WRITEFUNC_ERROR, [&] { return take_header_line(t, data, size, count); });
}

extern "C" std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return guarded_callback(t->failure, CURL_WRITEFUNC_ERROR, [&] { return take_body_data(t, data, size, count); });
}

extern "C" std::size_t on_upload_data(char* dest, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return guarded_callback(t->failure, CURL_READFUNC_ABORT, [&] { return give_upload_data(t, dest, size, count); });
}

UpstreamHttpOutcome outcome_of(Transfer& t, CURLcode rc) {
  UpstreamHttpOutcome out;
  if (rc == CURLE_OK && !t.head_complete) {
    // The connection ended inside the answer's head: no answer at all.
    out.stage = UpstreamHttpOutcome::Stage::Send;
    out.error = "the upstream closed the connection inside the response head";
    return out;
  }
  if (rc == CURLE_OK) {
    out.stage = UpstreamHttpOutcome::Stage::Done;
    out.status = t.status;
    if (out.status == 0) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      out.status = static_cast<unsigned>(code);
    }
    out.headers = std::move(t.headers);
    out.body = std::move(t.body);
    return out;
  }
  if (t.send_once.refused()) {
    out.stage = UpstreamHttpOutcome::Stage::Send;
    out.error = t.send_once.refusal("upstream");
    return out;
  }
  if (t.too_large) {
    out.stage = UpstreamHttpOutcome::Stage::Body;
    out.error = fmt::format("response body exceeds {} bytes", kMaxPlainBodyBytes);
    return out;
  }
  out.stage = t.head_complete ? UpstreamHttpOutcome::Stage::Body : UpstreamHttpOutcome::Stage::Send;
  if (t.failure) {
    out.error = failure_error(t.failure).text();
  } else {
    out.error = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  }
  return out;
}

// True when libcurl reads `expected` as the host of `u`: the same text, or
// the same IPv6 address written in another form.
bool reads_host(CURLU* u, const std::string& expected) {
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  const std::string got(host);
  curl_free(host);
  if (got == expected) return true;
  if (!got.starts_with('[') || !expected.starts_with('[')) return false;
  const auto a = IpAddress::parse(url::without_brackets(got));
  const auto b = IpAddress::parse(url::without_brackets(expected));
  return a && b && *a == *b;
}

// One part of the URL as libcurl read it; nullopt when it has none.
std::optional<std::string> url_part(CURLU* u, CURLUPart which, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The request line's target: the path and query as written, behind the
// scheme, host and port (unless it is the scheme's default) that libcurl
// read from the URL when the request goes to an HTTP proxy in absolute form,
// as libcurl writes that form itself. Nullopt when the URL lacks a part.
std::optional<std::string> request_target(CURLU* u, const std::string& path_and_query, bool absolute) {
  if (!absolute) return path_and_query;
  auto scheme = url_part(u, CURLUPART_SCHEME, 0);
  auto host = url_part(u, CURLUPART_HOST, 0);
  if (!scheme || !host) return std::nullopt;
  std::string out = *scheme + "://" + *host;
  if (auto port = url_part(u, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out += ":" + *port;
  return out + path_and_query;
}

// GET, HEAD, OPTIONS, TRACE, PUT and DELETE: sending one of these twice
// leaves the target as sending it once does (RFC 9110, section 9.2.2).
bool is_idempotent(std::string_view method) {
  static constexpr std::string_view methods[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
  return std::find(std::begin(methods), std::end(methods), method) != std::end(methods);
}

bool has_field(const std::vector<upstream::HeaderField>& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (text::iequals_ascii(n, name)) return true;
  }
  return false;
}

}  // namespace

UpstreamHttpOutcome outcome_of_end(Transfer& t) {
  UpstreamHttpOutcome out;
  switch (t.end) {
    case Transfer::End::Done:
      return outcome_of(t, t.result);
    case Transfer::End::Cancelled:
      out.stage = UpstreamHttpOutcome::Stage::Aborted;
      out.error = "request cancelled";
      return out;
    case Transfer::End::NotStarted:
      out.error = "failed to start the request";
      return out;
    case Transfer::End::Running:
    case Transfer::End::ThreadEnded:
      break;
  }
  out.error = "the HTTP client's thread ended";
  return out;
}

// Configures the easy handle; false when libcurl refuses a setting.
bool prepare_transfer(Transfer& t, const UpstreamHttpRequest& request, const std::string& proxy_url,
                      const std::string& username, const std::string& password) {
  // The URL is read once, here, with no scheme guessed and the path as
  // written, and libcurl is handed that reading: it connects to, or names to
  // the proxy, the host the lists judged, or the request is not sent.
  t.url = curl_url();
  if (!t.url) return false;
  if (curl_url_set(t.url, CURLUPART_URL, request.url.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      !reads_host(t.url, request.host)) {
    return false;
  }
  t.easy = curl_easy_init();
  if (!t.easy) return false;
  CURL* e = t.easy;
  const auto timeouts = upstream_client_timeouts();
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_CURLU, t.url));
  if (!request.path_and_query.empty()) {
    // libcurl would write its own reading of the path and query: an empty
    // query dropped, and through a SOCKS5 proxy bytes outside ASCII
    // percent-encoded. An http URL goes to an HTTP proxy in absolute form;
    // everything else (through a SOCKS5 proxy, or an https URL tunnelled
    // through an HTTP proxy) in origin form.
    const bool absolute = proxy_url.starts_with("http://") && url_part(t.url, CURLUPART_SCHEME, 0) == "http";
    const std::optional<std::string> target = request_target(t.url, request.path_and_query, absolute);
    if (!target) return false;
    set(curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, target->c_str()));
  }
  set(curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str()));
  if (!username.empty() || !password.empty()) {
    set(curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, username.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, password.c_str()));
  }
  // The program sets NO_PROXY=* for its children; it must not bypass the upstream here.
  set(curl_easy_setopt(e, CURLOPT_NOPROXY, ""));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts->connect.count())));
  // "No data for the read deadline" ends the transfer.
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts->read.count())));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_data));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));

  const std::string& m = request.method;
  // libcurl sends a request again on a new connection when the kept
  // connection it went out on ends without a byte of answer. The upstream may
  // have read it and passed it on: a request that is not idempotent (a form
  // sent, a purchase) fails instead, and whether to send it again is the
  // browser's choice. An idempotent one goes again, as a browser would send
  // it again itself.
  if (!is_idempotent(m)) set(t.send_once.watch(e, t.errbuf));
  const bool has_body = !t.request_body.empty() || t.upload;
  const bool sends_body = has_body || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    t.head_request = true;
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (m == "GET" && !has_body) {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (m == "DELETE" && !has_body) {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"));
  } else if (t.upload) {
    // Sent as it streams in (chunked when its length is unknown), on a new
    // connection that is closed after: libcurl re-sends a request whose
    // pooled connection turns out dead, and these bytes are gone by then.
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         t.upload_length ? static_cast<curl_off_t>(*t.upload_length) : static_cast<curl_off_t>(-1)));
    set(curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_upload_data));
    set(curl_easy_setopt(e, CURLOPT_READDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
    if (m != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()));
  } else {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data()));
    if (m != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()));
  }

  auto add = [&t, &ok](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) {
      ok = false;
      return;
    }
    t.header_list = next;
  };
  for (const auto& [name, value] : request.headers) {
    // "name;" is libcurl's way to send a field with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Fields libcurl would add on its own unless told otherwise.
  if (!has_field(request.headers, "accept")) add("Accept:");
  add("Expect:");
  if (sends_body && !has_field(request.headers, "content-type")) add("Content-Type:");
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list));
  return ok;
}

}  // namespace pelko::proxy_server
