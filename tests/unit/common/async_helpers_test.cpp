// The shared asynchronous helpers: deadlines, error texts, close-on-exec sockets.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/deadline.hpp"
#include "common/io_error.hpp"
#include "common/runtime.hpp"
#include "common/sockets.hpp"
#include "support/coro.hpp"
#include "support/test_support.hpp"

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

asio::awaitable<bool> hour_under_deadline(bool* cancelled,
                                          std::chrono::steady_clock::duration deadline = 50ms) {
  co_return co_await run_with_deadline(sleep_noting_cancel(cancelled), deadline);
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
  // The deadline lies far beyond the caller's cancellation, so that a stalled
  // machine cannot let both fall due in one round.
  asio::co_spawn(ctx, hour_under_deadline(&inner_cancelled, 10min),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool) {
                   outcome = e;
                   done = true;
                 }));
  asio::steady_timer later(ctx, 10ms);
  later.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  // Run until the outcome is in.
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

TEST(SpinPolicy, PollsLongestAfterWorkAndFadesWhenSleepsAreLong) {
  pelko::SpinPolicy policy(200us);
  EXPECT_EQ(policy.spin(), 200us);
  // Long sleeps after a poll that found nothing: the poll halves each time
  // and soon stops.
  policy.slept(1s);
  EXPECT_EQ(policy.spin(), 100us);
  for (int i = 0; i < 10; ++i) policy.slept(1s);
  EXPECT_EQ(policy.spin(), 0us);
  // A sleep that ended sooner than the longest poll would have been caught.
  policy.slept(150us);
  EXPECT_EQ(policy.spin(), 200us);
  policy.slept(5ms);
  policy.found_work();
  EXPECT_EQ(policy.spin(), 200us);
}

TEST(SpinPolicy, Setting) {
  struct Case {
    const char* value;
    std::chrono::microseconds expected;
  };
  const Case cases[] = {
      {nullptr, 200us}, {"", 200us},  {"0", 0us},         {"150", 150us},   {"-5", 200us},
      {"abc", 200us},   {"12x", 200us}, {" 50", 200us},   {"99999", 10000us}, {"10000", 10000us},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelko::parse_spin_setting(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(SpinPolicy, ReadsTheKernelsCpuPressure) {
  const auto p = pelko::parse_cpu_pressure(
      "some avg10=89.26 avg60=91.57 avg300=91.23 total=15134150436\n"
      "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->avg10, 89.26);
  EXPECT_EQ(p->total_us, 15134150436u);
  for (const char* bad : {"", "some avg10= avg60=1.00 total=5", "full avg10=3.00 total=7",
                          "some avg10=1.00 avg60=1.00 avg300=1.00", "some avg10=1.00 total=12x",
                          "some avg10=-1.00 total=3"}) {
    EXPECT_FALSE(pelko::parse_cpu_pressure(bad)) << bad;
  }
}

// Slack follows the stall time between readings: a load that ended a second
// ago no longer counts, though the ten-second average still shows it.
TEST(SpinPolicy, PressureGateFollowsTheLastSecond) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  struct Step {
    milliseconds at;
    double avg10;
    std::uint64_t total_us;
    bool slack;
  };
  const Step steps[] = {
      {0ms, 60.0, 1'000'000, false},          // first reading: the average decides
      {1000ms, 55.0, 1'500'000, false},       // waited 50% of the last second
      {2000ms, 45.0, 1'520'000, true},        // 2%: the load is gone, the average lags
      {2100ms, 44.0, 1'520'000, false},       // too soon to measure: the average again
      {3000ms, 40.0, 1'600'000, true},        // 8%, measured from the reading at 2000 ms
      {4000ms, 35.0, 1'700'000, false},       // exactly 10%: not under it
      {5000ms, 5.0, 1'700'000, true},
      {6000ms, 4.0, 1'000, true},             // a total that went back: the average
  };
  pelko::PressureGate gate;
  for (const auto& s : steps) {
    EXPECT_EQ(gate.update({s.avg10, s.total_us}, t0 + s.at), s.slack) << "at " << s.at.count() << " ms";
  }
}

// Work posted from another thread is served whether the loop polls or sleeps
// at that moment, timers fire, and a stop from outside ends the loop.
TEST(SpinPolicy, PollingLoopServesWorkAndEndsOnStop) {
  for (auto longest : {0us, 200us, 10000us}) {
    asio::io_context ctx(1);
    auto guard = asio::make_work_guard(ctx);
    std::atomic<int> served{0};
    std::thread loop([&] { pelko::run_polling(ctx, longest); });
    for (int i = 0; i < 50; ++i) {
      asio::post(ctx, [&] { served.fetch_add(1); });
      // Alternate between catching the loop while it polls and after it slept.
      if (i % 10 == 0) std::this_thread::sleep_for(20ms);
    }
    std::atomic<bool> fired{false};
    asio::steady_timer timer(ctx, 5ms);
    timer.async_wait([&](boost::system::error_code ec) { fired = !ec; });
    EXPECT_TRUE(pelko::testing::eventually([&] { return served.load() == 50 && fired.load(); }, 30s))
        << "longest poll " << longest.count() << " us";
    ctx.stop();
    loop.join();
  }
}

}  // namespace
}  // namespace pelko
