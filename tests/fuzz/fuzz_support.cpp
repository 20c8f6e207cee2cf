#include "fuzz_support.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "common/log.hpp"

namespace pelko::fuzz {

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}

std::uint8_t Input::u8() { return pos_ < size_ ? data_[pos_++] : 0; }

std::uint16_t Input::u16() {
  const std::uint16_t hi = u8();
  return static_cast<std::uint16_t>((hi << 8) | u8());
}

std::span<const std::uint8_t> Input::bytes(std::size_t n) {
  n = std::min(n, remaining());
  std::span<const std::uint8_t> out(data_ + pos_, n);
  pos_ += n;
  return out;
}

std::string Input::text(std::size_t n) {
  auto b = bytes(n);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string Input::piece(bool wide) { return text(wide ? u16() : u8()); }

std::string Input::rest() { return text(remaining()); }

SocketPair socket_pair(asio::io_context& io) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  SocketPair pair{tcp::socket(io), tcp::socket(io)};
  pair.server.assign(tcp::v4(), fds[0]);
  pair.peer.assign(tcp::v4(), fds[1]);
  return pair;
}

void run(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&done](std::exception_ptr) { done = true; });
  io.restart();
  while (!done) io.run_one();
  io.poll();
}

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    auto d = base / ("pelko-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return d;
  }();
  return dir;
}

std::string feed_connection(std::string_view bytes, const std::function<asio::awaitable<void>(tcp::socket)>& serve) {
  asio::io_context io;
  auto pair = socket_pair(io);
  auto answer = std::make_shared<std::string>();
  auto peer = std::make_shared<tcp::socket>(std::move(pair.peer));
  asio::co_spawn(io, serve(std::move(pair.server)), [](std::exception_ptr) {});
  asio::co_spawn(
      io,
      [peer, data = std::string(bytes)]() -> asio::awaitable<void> {
        co_await asio::async_write(*peer, asio::buffer(data), kAwait);
        boost::system::error_code ignored;
        peer->shutdown(tcp::socket::shutdown_send, ignored);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [peer, answer]() -> asio::awaitable<void> {
        char buf[16384];
        for (;;) {
          auto [ec, n] = co_await peer->async_read_some(asio::buffer(buf), kAwait);
          if (ec) break;
          if (answer->size() < (1u << 20)) answer->append(buf, n);
        }
        boost::system::error_code ignored;
        peer->close(ignored);
      },
      asio::detached);
  io.run();
  return *answer;
}

ReplyServer::ReplyServer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io, accept_loop(), asio::detached);
}

void ReplyServer::set_reply(std::string reply, std::size_t wait_for) {
  *reply_ = std::move(reply);
  wait_for_ = wait_for;
  received_->clear();
}

asio::awaitable<void> ReplyServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    auto conn = std::make_shared<tcp::socket>(std::move(socket));
    asio::co_spawn(
        acceptor_.get_executor(),
        [conn, reply = *reply_, received = received_, wait_for = wait_for_]() -> asio::awaitable<void> {
          char buf[4096];
          while (received->size() < wait_for) {
            auto [rec, n] = co_await conn->async_read_some(asio::buffer(buf), kAwait);
            if (rec) break;
            received->append(buf, n);
          }
          co_await asio::async_write(*conn, asio::buffer(reply), kAwait);
          boost::system::error_code ignored;
          conn->shutdown(tcp::socket::shutdown_send, ignored);
          for (;;) {
            auto [rec, n] = co_await conn->async_read_some(asio::buffer(buf), kAwait);
            if (rec) break;
            received->append(buf, n);
          }
          // A reset instead of an orderly close: millions of connections
          // leave no TIME_WAIT behind.
          conn->set_option(asio::socket_base::linger(true, 0), ignored);
          conn->close(ignored);
        },
        asio::detached);
  }
}

}  // namespace pelko::fuzz

// Every target starts the same way: log records are formatted (so hostile
// text goes through the program's escaping) but dropped, and nothing can
// reach a resolver outside the machine.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("PELKO_PROXY_DNS_SERVERS", "", 1);
  ::setenv("PELKO_PROXY_DOH_SERVERS", "", 1);
  ::setenv("PELKO_PROXY_SYSTEM_RESOLVER", "off", 1);
  const std::filesystem::path cache = pelko::fuzz::scratch_dir() / "cache";
  std::filesystem::create_directories(cache);
  ::setenv("VIVEZIVIVAZI_CACHE_DIR", cache.c_str(), 1);
  pelko::log::init("debug", pelko::log::Style::Never);
  pelko::log::set_sink_for_tests([](std::string_view) {});
  return 0;
}
