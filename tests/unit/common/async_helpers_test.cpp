// The shared asynchronous helpers: deadlines, error texts, close-on-exec sockets.

#include <fcntl.h>

#include <chrono>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/sockets.hpp"
#include "support/coro.hpp"

namespace pelko {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelko::testing::run_co;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> answer_after(std::chrono::steady_clock::duration d, int value) {
  co_await sleep_for(d);
  co_return value;
}

asio::awaitable<void> fail_at_once() {
  co_await sleep_for(0ms);
  throw Error(ErrorKind::ConnectionRefused, "refused");
}

// Sleeps for an hour; notes whether it was cancelled on the way.
asio::awaitable<void> sleep_noting_cancel(bool* cancelled) {
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error& e) {
    *cancelled = e.code() == asio::error::operation_aborted;
    throw;
  }
}

asio::awaitable<bool> hour_under_deadline(bool* cancelled) {
  co_return co_await run_with_deadline(sleep_noting_cancel(cancelled), 50ms);
}

asio::awaitable<std::optional<int>> value_under_deadline(std::chrono::steady_clock::duration work,
                                                         std::chrono::steady_clock::duration deadline) {
  co_return co_await run_with_deadline(answer_after(work, 42), deadline);
}

asio::awaitable<bool> failure_under_long_deadline() { co_return co_await run_with_deadline(fail_at_once(), 10min); }

TEST(Deadline, ResultFailureOrTimeOut) {
  EXPECT_EQ(run_co(value_under_deadline(0ms, 10min)), std::optional<int>(42));
  EXPECT_EQ(run_co(value_under_deadline(1h, 50ms)), std::nullopt);

  // The deadline passing cancels the operation and waits for it to end.
  bool cancelled = false;
  EXPECT_FALSE(run_co(hour_under_deadline(&cancelled)));
  EXPECT_TRUE(cancelled);

  // A failure ends the wait at once instead of waiting out the deadline
  // (run_co gives up long before the ten minutes).
  try {
    run_co(failure_under_long_deadline(), 30s);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "refused");
  }
}

TEST(Deadline, CancelledCallerEndsWithOperationAborted) {
  asio::io_context ctx;
  asio::cancellation_signal signal;
  bool inner_cancelled = false;
  std::exception_ptr outcome;
  bool done = false;
  asio::co_spawn(ctx, hour_under_deadline(&inner_cancelled),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool) {
                   outcome = e;
                   done = true;
                 }));
  asio::steady_timer later(ctx, 10ms);
  later.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  // The deadline itself is 50 ms away; run until the outcome is in.
  ctx.run_for(30s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(inner_cancelled);
}

TEST(IoError, OneTextPerFailure) {
  struct Case {
    boost::system::error_code ec;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {asio::error::eof, ErrorKind::UnexpectedEof, "early eof"},
      {asio::error::connection_refused, ErrorKind::Os, "Connection refused (os error 111)"},
      {asio::error::operation_aborted, ErrorKind::Os, "Operation canceled (os error 125)"},
      {boost::system::errc::make_error_code(boost::system::errc::connection_reset), ErrorKind::Os,
       "Connection reset by peer (os error 104)"},
      {boost::beast::http::error::bad_version, ErrorKind::Other, "bad version"},
  };
  for (const auto& c : cases) {
    Error e = error_from_code(c.ec);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(failure_text(boost::system::system_error(c.ec)), c.text);
  }
  EXPECT_EQ(failure_text(Error::other("mine")), "mine");
  EXPECT_EQ(failure_text(std::runtime_error("plain")), "plain");
}

TEST(Sockets, OpenedCloseOnExecAndNonBlocking) {
  asio::io_context ctx;
  auto tcp = open_socket<asio::ip::tcp::socket>(ctx.get_executor(), asio::ip::tcp::v6());
  auto acceptor = open_socket<asio::ip::tcp::acceptor>(ctx.get_executor(), asio::ip::tcp::v4());
  auto udp = open_bound_udp_socket(ctx.get_executor(), {asio::ip::address_v4::loopback(), 0});
  for (int fd : {tcp.native_handle(), acceptor.native_handle(), udp.native_handle()}) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
  }
  EXPECT_TRUE(udp.local_endpoint().address().is_loopback());
  EXPECT_NE(udp.local_endpoint().port(), 0);

  // A bind that fails is an Error with the OS text.
  try {
    open_bound_udp_socket(ctx.get_executor(), {asio::ip::make_address("192.0.2.1"), 0});
    ADD_FAILURE() << "bound to an address this host does not have";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Os);
    EXPECT_NE(e.text().find("(os error 99)"), std::string::npos) << e.text();
  }
}

}  // namespace
}  // namespace pelko
