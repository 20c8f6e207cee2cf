/*
 * Holds the line-level pieces of the bridge: classify decides from a line's JSON whether it is a
 * request, error_answer builds the JSON-RPC error line that echoes that request's id, and
 * usable_session_id keeps a header value only when it is printable ASCII or tab. LineReader::next
 * and write_all do the descriptor I/O; both retry after EINTR and block in poll when a
 * non-blocking descriptor is not ready.
 */
#include "app/mcp_bridge.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/json.hpp"
#include "common/text.hpp"

namespace pelko::app::mcp {

bool is_blank(std::string_view line) noexcept { return text::is_unicode_blank(line); }

// m starts as a request with a null id, so an over-nested line or one that fails to parse is
// returned as a request; only parsed JSON without a non-null "id" becomes a notification.
Message classify(std::string_view line) {
  Message m;
  // Nesting at the limit would exhaust the stack of the writer that echoes the
  // id: such a line is treated as text that is not JSON.
  if (!json::nesting_within_limit(line)) return m;
  nlohmann::json value = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return m;
  if (value.is_object()) {
    auto it = value.find("id");
    if (it != value.end() && !it->is_null()) {
      m.id = std::move(*it);
      return m;
    }
  }
  m.is_request = false;
  return m;
}

std::string error_answer(const nlohmann::json& id, std::string_view client_error) {
  // nlohmann::json keeps object members sorted by key.
  nlohmann::json answer = nlohmann::json::object();
  answer["error"] = {{"code", -32000}, {"message", "HTTP error: " + std::string(client_error)}};
  answer["id"] = id;
  answer["jsonrpc"] = "2.0";
  // Indent -1 gives one compact line; invalid UTF-8 in the id or in the client error text is
  // replaced instead of making dump throw.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> usable_session_id(std::string_view raw_value) {
  auto ows = [](char c) { return c == ' ' || c == '\t'; };
  while (!raw_value.empty() && ows(raw_value.front())) raw_value.remove_prefix(1);
  while (!raw_value.empty() && ows(raw_value.back())) raw_value.remove_suffix(1);
  for (char c : raw_value) {
    const auto b = static_cast<unsigned char>(c);
    // One bad byte, such as 0x7F or anything above it, rejects the whole value; it is not
    // stripped.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return std::string(raw_value);
}

std::optional<std::string> LineReader::next() {
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    const auto lf = buffer_.find('\n', scanned_);
    // Without a line feed, a non-empty buffer counts as a line only once input has ended: "abc"
    // followed by end of file yields "abc".
    if (lf != std::string::npos || (ended_ && !buffer_.empty())) {
      const std::size_t end = lf == std::string::npos ? buffer_.size() : lf;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, lf == std::string::npos ? end : end + 1);
      scanned_ = 0;
      // Only a CR right before a real LF is removed; an unterminated last line keeps its CR.
      if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      if (!text::is_valid_utf8(line)) {
        ended_ = true;
        buffer_.clear();
        return std::nullopt;
      }
      return line;
    }
    if (ended_) return std::nullopt;
    scanned_ = buffer_.size();
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    const ssize_t got = ::read(fd_, buffer_.data() + old, kChunk);
    buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got > 0) continue;
    if (got == 0) {
      ended_ = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      // A poll failure other than EINTR falls through and ends the input.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // A read error ends the input; a partial line read before it is dropped.
    ended_ = true;
    buffer_.clear();
    return std::nullopt;
  }
}

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

}  // namespace pelko::app::mcp
