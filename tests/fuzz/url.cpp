// URL parsing (upstream URLs, request targets, share links all go through
// it), the host parser, form decoding, and the redaction of URLs and request
// targets for logs, which must never show credentials.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/url.hpp"
#include "fuzz_support.hpp"
#include "proxy_server/plain_request.hpp"
#include "relay/log_gate.hpp"
#include "upstream/upstream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  const std::string_view text = fuzz::as_text(data, size);
  auto parsed = url::parse_with_reason(text);
  if (parsed.ok()) {
    const url::Url& u = parsed.value();
    (void)url::host_for_dial(u);
    (void)url::parse_form_urlencoded(u.query);
    (void)url::percent_decode(u.username);
    // A serialised host reads back as itself.
    if (url::is_special_scheme(u.scheme) && !u.host.empty()) {
      auto again = url::parse_host(u.host, true);
      if (!again.ok() || again.value().text != u.host) std::abort();
    }
    (void)upstream::url_credentials(u);
  }
  (void)url::parse_host(text, true);
  (void)url::parse_host(text, false);
  (void)upstream::parse_upstream_url(text);
  if (url::percent_decode(url::percent_encode(text)) != text) std::abort();

  // Redaction: the password of a URL never shows. (The same text may stand
  // elsewhere in the target, in its path for one: redaction must remove at
  // least the occurrence in the credentials.)
  const std::string redacted = relay::redact_url_for_log(text);
  const std::string for_log = proxy_server::target_for_log(text);
  if (parsed.ok() && parsed.value().password.size() >= 4) {
    const std::string& password = parsed.value().password;
    auto count = [&password](std::string_view in) {
      std::size_t n = 0;
      for (std::size_t at = in.find(password); at != std::string_view::npos; at = in.find(password, at + 1)) ++n;
      return n;
    };
    // What redaction keeps (scheme, host, port) may hold the same text.
    const url::Url& u = parsed.value();
    const std::string kept = u.scheme + "://" + u.host + ":" + (u.port ? std::to_string(*u.port) : std::string());
    if (count(redacted) > count(kept)) std::abort();
    // Compared as written: only when the password needed no escapes and no
    // tab or line break (which the parser drops) stands in the text.
    const std::size_t written = count(text);
    if (password.find('%') == std::string::npos && text.find_first_of("\t\r\n") == std::string_view::npos &&
        written > 0 && count(for_log) >= written) {
      std::abort();
    }
  }
  (void)proxy_server::parse_request_target(text);
  return 0;
}
