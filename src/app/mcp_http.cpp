// The bridge's HTTP client on libcurl: a new easy handle for each request on
// one share of connections, names and TLS sessions (so connections are
// reused), no redirects, no proxy, TLS checked, and no request sent twice.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "app/mcp_bridge.hpp"
#include "common/callback_guard.hpp"
#include "common/io_error.hpp"
#include "common/text.hpp"
#include "platform/curl_send_once.hpp"

namespace pelko::app::mcp {

namespace {

// libcurl's allocations, counted when they fail: libcurl answers a header
// line longer than it holds with the code of a failed allocation
// (CURLE_OUT_OF_MEMORY), and only the count tells the two apart. They take
// the nothrow `new`, as the program's own do (a test that replaces the
// allocation functions reaches both); each block starts with its size, for
// a resize.
std::atomic<std::uint64_t> g_failed_allocations{0};

struct alignas(std::max_align_t) BlockHead {
  std::size_t size;
};

void* allocate_block(std::size_t n) noexcept {
  void* raw = n > std::numeric_limits<std::size_t>::max() - sizeof(BlockHead)
                  ? nullptr
                  : ::operator new(sizeof(BlockHead) + n, std::nothrow);
  if (raw == nullptr) {
    g_failed_allocations.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  auto* head = static_cast<BlockHead*>(raw);
  head->size = n;
  return head + 1;
}

void release_block(void* p) noexcept {
  if (p != nullptr) ::operator delete(static_cast<BlockHead*>(p) - 1);
}

extern "C" void* bridge_malloc(std::size_t n) noexcept { return allocate_block(n); }
extern "C" void bridge_free(void* p) noexcept { release_block(p); }
extern "C" void* bridge_realloc(void* p, std::size_t n) noexcept {
  if (p == nullptr) return allocate_block(n);
  void* moved = allocate_block(n);
  if (moved == nullptr) return nullptr;  // the old block stays valid
  std::memcpy(moved, p, std::min(n, (static_cast<BlockHead*>(p) - 1)->size));
  release_block(p);
  return moved;
}
extern "C" char* bridge_strdup(const char* text) noexcept {
  const std::size_t n = std::strlen(text) + 1;
  void* copy = allocate_block(n);
  if (copy != nullptr) std::memcpy(copy, text, n);
  return static_cast<char*>(copy);
}
extern "C" void* bridge_calloc(std::size_t count, std::size_t size) noexcept {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
    g_failed_allocations.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  void* block = allocate_block(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &bridge_malloc, &bridge_free, &bridge_realloc, &bridge_strdup,
                         &bridge_calloc);
  });
}

// The parts of a URL that may carry a secret and must not show in error texts,
// and the origin that may.
struct UrlParts {
  std::string origin;                // scheme://host:port, empty when the URL does not parse
  std::string invalid;               // why the URL does not parse
  std::vector<std::string> secrets;  // path, query, fragment, user, password, the whole URL
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  std::string out;
  if (curl_url_get(u, part, &value, flags) == CURLUE_OK && value != nullptr) out = value;
  curl_free(value);
  return out;
}

UrlParts split_url(const std::string& url) {
  UrlParts parts;
  parts.secrets.push_back(url);
  CURLU* u = curl_url();
  const CURLUcode parsed = u == nullptr ? CURLUE_OUT_OF_MEMORY : curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (parsed == CURLUE_OK) {
    const std::string scheme = url_part(u, CURLUPART_SCHEME);
    const std::string host = url_part(u, CURLUPART_HOST);
    const std::string port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    parts.origin = scheme + "://" + host + (port.empty() ? "" : ":" + port);
    for (CURLUPart p : {CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_USER, CURLUPART_PASSWORD}) {
      parts.secrets.push_back(url_part(u, p));
      parts.secrets.push_back(url_part(u, p, CURLU_URLDECODE));
    }
  } else {
    parts.invalid = curl_url_strerror(parsed);
    // Not a URL curl accepts: hide everything after the authority and any user info.
    const auto scheme_end = url.find("://");
    const std::size_t auth = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto tail = url.find_first_of("/?#", auth);
    if (tail != std::string::npos) parts.secrets.push_back(url.substr(tail));
    const auto at = url.rfind('@', tail == std::string::npos ? std::string::npos : tail);
    if (at != std::string::npos && at >= auth) parts.secrets.push_back(url.substr(auth, at - auth));
  }
  curl_url_cleanup(u);
  std::erase_if(parts.secrets, [](const std::string& s) { return s.size() < 2; });
  return parts;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "[redacted]");
      pos += 10;
    }
  }
  return text;
}

struct ExtraCa {
  std::string path;
  bool failed = false;
};

// Adds the certificates of PELKO_PROXY_CA_FILE to the trust store curl has
// already loaded; verification stays on either way.
CURLcode add_extra_ca(CURL* /*easy*/, void* ssl_ctx, void* user) {
  auto* ca = static_cast<ExtraCa*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = store == nullptr ? nullptr : BIO_new_file(ca->path.c_str(), "r");
  int read = 0;
  if (bio != nullptr) {
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
      ++read;
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  ca->failed = read == 0;
  return ca->failed ? CURLE_SSL_CACERT_BADFILE : CURLE_OK;
}

// What the answer's head said; after an interim (1xx) head, the next one starts over.
struct Head {
  bool done = false;
  int status = 0;
  bool session_seen = false;
  std::optional<std::string> session;
  bool content_type_seen = false;
  std::string content_type;
};

struct Transfer {
  bool want_body = true;
  Head head;
  std::string body;
  // What a callback met when it failed (it aborted the transfer): the
  // request fails with its text.
  std::exception_ptr failure;
  // The server may have read a request whose connection ended without an
  // answer and acted on it (an MCP tool call would run twice): libcurl's
  // second attempt on a new connection is refused, and the request fails.
  platform::SendOnce send_once;
};

struct EasyCleanup {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;


std::size_t take_header_line(Transfer* t, char* data, std::size_t n) {
  Head& head = t->head;
  if (head.done) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    head = Head{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      head.status = code;
    }
    return n;
  }
  if (line.empty()) {
    if (head.status >= 100 && head.status < 200) return n;
    head.done = true;
    // Unwanted bodies are not read: stop the transfer right after the head.
    return t->want_body ? n : 0;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!head.session_seen && text::iequals_ascii(name, "mcp-session-id")) {
    head.session_seen = true;
    head.session = std::string(value);
  } else if (!head.content_type_seen && text::iequals_ascii(name, "content-type")) {
    head.content_type_seen = true;
    head.content_type = std::string(value);
  }
  return n;
}

std::size_t take_body_data(Transfer* t, char* data, std::size_t n) {
  if (!t->want_body) return 0;
  t->body.append(data, n);
  return n;
}

extern "C" std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return guarded_callback(t->failure, CURL_WRITEFUNC_ERROR, [&] { return take_header_line(t, data, size * count); });
}

extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return guarded_callback(t->failure, CURL_WRITEFUNC_ERROR, [&] { return take_body_data(t, data, size * count); });
}

}  // namespace

struct HttpClient::Impl {
  std::string url;
  UrlParts parts;
  ExtraCa ca;
  // What the requests' handles share: kept connections, names, TLS sessions.
  // Each request has a handle of its own, so that libcurl's count of the
  // attempts it made starts anew (SendOnce).
  CURLSH* share = nullptr;
  char errors[CURL_ERROR_SIZE] = {};

  // A new handle for one request, with the bridge's settings; the first
  // setting libcurl refused, if any.
  CURLcode configure(CURL* h) {
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode result) {
      if (rc == CURLE_OK) rc = result;
    };
    set(curl_easy_setopt(h, CURLOPT_SHARE, share));
    set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!ca.path.empty()) {
      set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca));
      set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca));
    }
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors));
    return rc;
  }

  // Why a request got no answer. `sent` tells that the request went out,
  // `allocation_failed` that an allocation of libcurl's failed meanwhile.
  std::string failure_text(CURLcode rc, const Transfer& t, bool sent, bool allocation_failed) const {
    std::string detail;
    if (t.failure) {
      detail = pelko::failure_error(t.failure).text();
    } else if (t.send_once.refused()) {
      detail = t.send_once.refusal("server");
    } else if (rc == CURLE_OUT_OF_MEMORY && errors[0] == '\0' && sent && !allocation_failed) {
      // libcurl's answer to a header line longer than it holds.
      detail = "the server's answer has a header line longer than the bridge accepts (" +
               std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB)";
    } else if (ca.failed && rc == CURLE_SSL_CACERT_BADFILE) {
      detail = "no certificate could be read from PELKO_PROXY_CA_FILE (" + ca.path + ")";
    } else {
      detail = errors[0] != '\0' ? std::string(errors) : std::string(curl_easy_strerror(rc));
    }
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return scrub("error sending request to " + parts.origin + ": " + detail, parts.secrets);
  }
};

HttpClient::HttpClient(std::string url) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->url = std::move(url);
  impl_->parts = split_url(impl_->url);
  if (const char* ca = std::getenv("PELKO_PROXY_CA_FILE"); ca != nullptr && *ca != '\0') impl_->ca.path = ca;
  CURLSH* share = curl_share_init();
  impl_->share = share;
  if (share == nullptr) return;
  for (curl_lock_data what : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    // One thread uses them: no lock functions. A part that cannot be shared
    // is only not kept.
    curl_share_setopt(share, CURLSHOPT_SHARE, what);
  }
}

HttpClient::~HttpClient() {
  if (impl_ && impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

PostResult HttpClient::post(std::string_view body, const std::optional<std::string>& session_id, bool want_body) {
  PostResult result;
  if (!impl_->parts.invalid.empty()) {
    // curl would guess a scheme for some of these; a URL that does not parse fails instead.
    result.error = scrub("invalid URL: " + impl_->parts.invalid, impl_->parts.secrets);
    return result;
  }
  // Outlives the handle, which calls back into it.
  Transfer t;
  t.want_body = want_body;
  Easy easy(impl_->share == nullptr ? nullptr : curl_easy_init());
  CURL* h = easy.get();
  if (h == nullptr) {
    result.error = "could not create the HTTP client";
    return result;
  }
  if (CURLcode setup = impl_->configure(h); setup != CURLE_OK) {
    result.error = std::string("could not configure the HTTP client: ") + curl_easy_strerror(setup);
    return result;
  }
  curl_slist* headers = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
  };
  add("Content-Type: application/json");
  add("Accept: application/json");
  add("Expect:");  // no 100-continue round trip for large messages
  if (session_id) {
    // "name;" is how curl sends a header with an empty value.
    add(session_id->empty() ? "mcp-session-id;" : "mcp-session-id: " + *session_id);
  }
  CURLcode rc = CURLE_OK;
  for (CURLcode set : {curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers), curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()),
                       curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
                       curl_easy_setopt(h, CURLOPT_HEADERDATA, &t), curl_easy_setopt(h, CURLOPT_WRITEDATA, &t),
                       t.send_once.watch(h, impl_->errors)}) {
    if (rc == CURLE_OK) rc = set;
  }
  impl_->errors[0] = '\0';
  impl_->ca.failed = false;
  const std::uint64_t failed_before = g_failed_allocations.load(std::memory_order_relaxed);
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  const bool allocation_failed = g_failed_allocations.load(std::memory_order_relaxed) != failed_before;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (!t.head.done) {
    long sent = 0;
    if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK) sent = 0;
    result.error = impl_->failure_text(rc == CURLE_OK ? CURLE_GOT_NOTHING : rc, t, sent > 0, allocation_failed);
    return result;
  }
  result.status = t.head.status;
  result.session_header = std::move(t.head.session);
  result.content_type = std::move(t.head.content_type);
  result.body_complete = want_body && rc == CURLE_OK;
  result.body = std::move(t.body);
  return result;
}

}  // namespace pelko::app::mcp
