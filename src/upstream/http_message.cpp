/*
 * Helpers for forwarding a plain HTTP/1 request: classifying field names, splitting comma lists,
 * reading Transfer-Encoding, and choosing and writing the body's framing. request_body_length
 * drives both request_body_framing and send_request, so the framing line placed in the head always
 * matches how send_request writes the body: chunked exactly when a streamed body has no announced
 * length. parse_transfer_codings splits its input with connection_tokens, so coding names arrive
 * trimmed and lower-cased.
 */
#include "upstream/http_message.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "common/text.hpp"

namespace pelko::upstream {

// The comparison is exact, so the caller must pass a lower-case name: "Connection" would not
// match.
bool is_hop_by_hop_field(std::string_view name) noexcept {
  static constexpr std::string_view names[] = {
      "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
      "te",         "trailer",    "transfer-encoding",  "upgrade",             "content-length",
  };
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Splits at every comma, trims each piece, drops empty pieces and lower-cases the rest. For
// example, " Keep-Alive, ,Upgrade" gives {"keep-alive", "upgrade"}, and an empty value gives an
// empty vector.
std::vector<std::string> connection_tokens(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // After a trailing comma, pos equals size: the empty last piece is skipped and the npos check
  // ends the loop.
  while (pos <= value.size()) {
    std::size_t comma = value.find(',', pos);
    std::string_view token =
        text::trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!token.empty()) out.push_back(text::to_lower_ascii(token));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

bool is_http_token(std::string_view text) noexcept {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // OR-ing 0x20 folds upper-case ASCII letters onto lower case, so one range covers both: 'G'
    // (0x47) becomes 'g' (0x67).
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

TransferCodings parse_transfer_codings(std::string_view value) {
  TransferCodings out;
  const std::vector<std::string> codings = connection_tokens(value);
  // An empty or all-comma value lists no coding and counts as malformed.
  if (codings.empty()) out.malformed = true;
  for (std::size_t i = 0; i < codings.size(); ++i) {
    const std::size_t semicolon = codings[i].find(';');
    std::string_view name = text::trim(std::string_view(codings[i]).substr(0, semicolon));
    // "gzip, chunked" sets others and chunked_last; "chunked, gzip" sets malformed and others.
    const bool last = i + 1 == codings.size();
    if (!is_http_token(name)) {
      out.malformed = true;
    } else if (name == "chunked") {
      // Chunked is applied once, last, and has no parameters.
      if (last && semicolon == std::string::npos) out.chunked_last = true;
      else out.malformed = true;
    } else {
      // The loop goes on after a malformed entry, so others can still be set alongside malformed.
      out.others = true;
    }
  }
  return out;
}

std::optional<std::uint64_t> request_body_length(const PlainRequest& r) noexcept {
  // Without a stream the whole body is in hand, so the length is always known, possibly 0.
  if (!r.body_stream) return r.body.size();
  return r.body_stream->declared_length();
}

std::string request_body_framing(const PlainRequest& r, bool capitalised) {
  auto length = request_body_length(r);
  if (!length) return capitalised ? "Transfer-Encoding: chunked\r\n" : "transfer-encoding: chunked\r\n";
  // An empty body gets "content-length: 0" only when the browser sent that field. A bodiless GET
  // gets no framing line.
  bool announced = *length > 0;
  for (const auto& [name, value] : r.headers) {
    if (text::iequals_ascii(name, "content-length")) announced = true;
  }
  if (!announced) return {};
  return fmt::format("{}: {}\r\n", capitalised ? "Content-Length" : "content-length", *length);
}

boost::asio::awaitable<std::uint64_t> send_request(std::string_view head, PlainRequest& r, const RequestWriter& write) {
  namespace asio = boost::asio;
  // This must match request_body_framing's choice, or the target would misread the body.
  const bool chunked = !request_body_length(r);
  std::uint64_t sent = 0;
  // A chunk: its size line, the data and the line end after it.
  char size_line[24];
  // Every chunk shares the one size_line buffer. Each write is awaited before chunk is called
  // again, so a size line is never overwritten while it is still queued.
  auto chunk = [&](std::string_view data, std::array<asio::const_buffer, 4>& out, std::size_t at) {
    auto end = fmt::format_to_n(size_line, sizeof size_line - 1, "{:x}\r\n", data.size()).out;
    out[at] = asio::buffer(size_line, static_cast<std::size_t>(end - size_line));
    out[at + 1] = asio::buffer(data);
    out[at + 2] = asio::buffer("\r\n", 2);
  };
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";

  // The head and the bytes in hand go out together.
  std::array<asio::const_buffer, 4> first;
  // This counts the filled slots: 1 for the head alone, 2 for head and body, 4 for the head plus a
  // chunk's three buffers.
  std::size_t count = 1;
  first[0] = asio::buffer(head);
  if (!r.body.empty()) {
    if (chunked) {
      chunk(r.body, first, 1);
      count = 4;
    } else {
      first[1] = asio::buffer(r.body);
      count = 2;
    }
  }
  co_await write(std::span<const asio::const_buffer>(first.data(), count));
  sent += r.body.size();
  // Chunked framing needs a stream, so returning here never leaves a chunked body without its last
  // chunk.
  if (!r.body_stream) co_return sent;

  // A single buffer serves every piece. read_some's RequestBodyError passes through to the caller.
  auto piece = std::make_unique_for_overwrite<char[]>(kRequestBodyPiece);
  for (;;) {
    std::size_t n = co_await r.body_stream->read_some(asio::buffer(piece.get(), kRequestBodyPiece));
    if (n == 0) break;
    std::array<asio::const_buffer, 4> out;
    if (chunked) {
      chunk(std::string_view(piece.get(), n), out, 0);
      co_await write(std::span<const asio::const_buffer>(out.data(), 3));
    } else {
      out[0] = asio::buffer(piece.get(), n);
      co_await write(std::span<const asio::const_buffer>(out.data(), 1));
    }
    sent += n;
  }
  // The zero-size chunk with an empty trailer section ends a chunked body.
  if (chunked) {
    asio::const_buffer last = asio::buffer(kLastChunk);
    co_await write(std::span<const asio::const_buffer>(&last, 1));
  }
  // sent counts body bytes only, excluding the head and chunk framing.
  co_return sent;
}

}  // namespace pelko::upstream
