// The stream kinds of an outbound leg: plain TCP and PrefixedStream, plus the
// shared helpers of the connectors (the target host rule, byte dumps).

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/sockets.hpp"
#include "upstream/detail.hpp"
#include "upstream/upstream.hpp"

namespace pelko::upstream {

namespace detail {

// Writes each byte as two lower-case hex digits, separated by ", " inside brackets: {0x0a, 0xff}
// gives "[0a, ff]" and an empty input gives "[]". The reserve covers two brackets plus at most
// four characters per byte.
std::string hex_list(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(2 + size * 4);
  out += '[';
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out += ", ";
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  out += ']';
  return out;
}

}  // namespace detail

// The cast to unsigned char keeps bytes of 0x80 and above (UTF-8 names) from looking negative, so
// only 0x00-0x20 (controls and space), 0x7f and '/' are refused. For example, "example.com"
// passes, while "a b" and "a/b" fail.
bool is_safe_target_host(std::string_view host) noexcept {
  if (host.empty()) return false;
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '/') return false;
  }
  return true;
}


asio::awaitable<void> UpstreamStream::flush() { co_return; }

// The transport socket, when the kind has one, goes through reset_and_close first. close() then
// runs for every kind, so a stream without a transport socket still ends.
void UpstreamStream::reset() noexcept {
  if (tcp::socket* socket = transport_socket()) reset_and_close(*socket);
  close();
}

// `buf += n` moves the buffer past the bytes taken. A write that takes nothing would repeat the
// loop for ever, so it fails instead.
asio::awaitable<void> UpstreamStream::write_all(asio::const_buffer buf) {
  while (buf.size() > 0) {
    std::size_t n = co_await write_some(buf);
    if (n == 0) throw Error(ErrorKind::WriteZero, "failed to write whole buffer");
    buf += n;
  }
}

// pos_ never passes prefix_.size(), so n is at most what is left. With a 10-byte prefix, pos_ 7
// and size 5, three bytes are copied and pos_ becomes 10. A zero count skips memcpy and leaves dst
// untouched.
std::size_t PrefixedStream::take_prefix(void* dst, std::size_t size) noexcept {
  std::size_t n = std::min(size, prefix_.size() - pos_);
  if (n) std::memcpy(dst, prefix_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::optional<boost::system::error_code> PrefixedStream::end_already_reached() noexcept {
  char probe;
  for (;;) {
    // MSG_PEEK leaves any byte in the socket for the real read, and MSG_DONTWAIT keeps the look
    // from blocking.
    ssize_t n = ::recv(inner_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return boost::system::error_code(asio::error::eof);
    if (n > 0) return std::nullopt;
    // An interrupted call is retried. No data yet (EAGAIN) means the stream is still open, and any
    // other errno is the connection's failure.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return boost::system::error_code(errno, boost::system::system_category());
  }
}

std::vector<std::uint8_t> PrefixedStream::release_prefix() {
  // Copies only the unread part. pos_ then moves to the end, so later reads go straight to the
  // socket.
  std::vector<std::uint8_t> out(prefix_.begin() + static_cast<std::ptrdiff_t>(pos_), prefix_.end());
  pos_ = prefix_.size();
  return out;
}

namespace {

// Shared socket operations of the two TCP kinds.
asio::awaitable<std::size_t> socket_read(tcp::socket& s, asio::mutable_buffer buf) {
  // An empty buffer returns before the socket is touched, and end of stream becomes 0 as read_some
  // promises. Any other error is thrown.
  if (buf.size() == 0) co_return 0;
  boost::system::error_code ec;
  std::size_t n = co_await s.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw_error_code(ec);
  co_return n;
}

// Buffers are taken by value: the coroutine starts only when awaited.
template <typename Buffers>
asio::awaitable<std::size_t> socket_write(tcp::socket& s, Buffers bufs) {
  // An empty sequence returns 0 without a system call.
  if (asio::buffer_size(bufs) == 0) co_return 0;
  boost::system::error_code ec;
  std::size_t n = co_await s.async_write_some(bufs, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_error_code(ec);
  co_return n;
}

void socket_shutdown_send(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  // A socket that is no longer connected counts as already shut down, and other errors are thrown.
  if (ec && ec != asio::error::not_connected) throw_error_code(ec);
}

// The first non-empty buffer of a list (or an empty one).
asio::const_buffer first_non_empty(std::span<const asio::const_buffer> bufs) {
  // When every buffer is empty, the returned empty buffer makes socket_write return 0.
  for (const auto& b : bufs) {
    if (b.size() > 0) return b;
  }
  return {};
}

class PlainTcpStream final : public UpstreamStream {
 public:
  explicit PlainTcpStream(tcp::socket s) : s_(std::move(s)) {}
  Kind kind() const noexcept override { return Kind::PlainTcp; }
  asio::any_io_executor get_executor() override { return s_.get_executor(); }
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf) override { return socket_read(s_, buf); }
  asio::awaitable<std::size_t> write_some(asio::const_buffer buf) override { return socket_write(s_, buf); }
  asio::awaitable<void> shutdown_send() override {
    socket_shutdown_send(s_);
    co_return;
  }
  // The buffer descriptors are copied into a vector owned by socket_write's frame. The bytes
  // themselves stay with the caller and must outlive the await.
  asio::awaitable<std::size_t> write_vectored(std::span<const asio::const_buffer> bufs) override {
    // Asio gathers at most 64 buffers per system call; more is unusual.
    co_return co_await socket_write(s_, std::vector<asio::const_buffer>(bufs.begin(), bufs.end()));
  }
  bool is_vectored() const noexcept override { return true; }
  tcp::socket* plain_socket() noexcept override { return &s_; }
  void close() noexcept override {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  tcp::socket s_;
};

class PrefixedUpstream final : public UpstreamStream {
 public:
  explicit PrefixedUpstream(PrefixedStream s) : s_(std::move(s)) {}
  Kind kind() const noexcept override { return Kind::Prefixed; }
  asio::any_io_executor get_executor() override { return s_.get_executor(); }
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return 0;
    // Prefix bytes are handed out on their own and never joined with socket data in one read.
    if (s_.prefix_remaining() > 0) co_return s_.take_prefix(buf.data(), buf.size());
    co_return co_await socket_read(s_.next_layer(), buf);
  }
  asio::awaitable<std::size_t> write_some(asio::const_buffer buf) override {
    return socket_write(s_.next_layer(), buf);
  }
  asio::awaitable<void> shutdown_send() override {
    socket_shutdown_send(s_.next_layer());
    co_return;
  }
  asio::awaitable<std::size_t> write_vectored(std::span<const asio::const_buffer> bufs) override {
    // Only the first non-empty buffer is written, so the count returned never covers later
    // buffers.
    return socket_write(s_.next_layer(), first_non_empty(bufs));
  }
  bool is_vectored() const noexcept override { return false; }
  tcp::socket* plain_socket() noexcept override { return &s_.next_layer(); }
  std::size_t pending_prefix_size() const noexcept override { return s_.prefix_remaining(); }
  std::vector<std::uint8_t> release_prefix() override { return s_.release_prefix(); }
  // Only the socket is closed, and any unread prefix stays in s_.
  void close() noexcept override {
    boost::system::error_code ec;
    s_.next_layer().close(ec);
  }

 private:
  PrefixedStream s_;
};

}  // namespace

UpstreamStreamPtr make_upstream_stream(tcp::socket socket) {
  return std::make_unique<PlainTcpStream>(std::move(socket));
}

UpstreamStreamPtr make_upstream_stream(PrefixedStream stream) {
  return std::make_unique<PrefixedUpstream>(std::move(stream));
}

}  // namespace pelko::upstream
