// The thread that runs the upstream HTTP client's transfers, under failures
// injected where it can fail: allocations made on that thread (the C++ heap
// and the aligned blocks Asio posts handlers in) and libcurl's waits. A
// request that meets a failure is answered, never left waiting, and the
// requests after it are served. It replaces global allocation functions and
// poll(), so it is a binary of its own.

#include <dlfcn.h>
#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "plain_test_util.hpp"
#include "support/failing_allocator.hpp"
#include "proxy_server/upstream_client.hpp"
#include "support/log_capture.hpp"
#include "traffic/traffic_tracker.hpp"

namespace {

// Armed: the n-th allocation on the curl thread from now fails (`g_countdown`
// reaching 0), and every one of at least `g_fail_from` bytes.
std::atomic<bool> g_armed{false};
std::atomic<long> g_countdown{0};
std::atomic<std::size_t> g_fail_from{SIZE_MAX};
std::atomic<long> g_failed{0};
// Every poll() on the curl thread fails while set.
std::atomic<bool> g_poll_fails{false};
std::atomic<long> g_failed_polls{0};

bool on_curl_thread() {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  return std::strcmp(name, "curl") == 0;
}

bool injected_failure(std::size_t size) {
  if (!g_armed.load() || !on_curl_thread()) return false;
  if (size >= g_fail_from.load() || g_countdown.fetch_sub(1) == 1) {
    g_failed.fetch_add(1);
    return true;
  }
  return false;
}

}  // namespace

bool fail_this_allocation(std::size_t size) { return injected_failure(size); }

// Where Asio takes the memory of a handler it posts.
extern "C" void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
  if (injected_failure(size)) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = nullptr;
  return ::posix_memalign(&p, std::max(align, sizeof(void*)), size) == 0 ? p : nullptr;
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  if (g_poll_fails.load() && on_curl_thread()) {
    g_failed_polls.fetch_add(1);
    errno = ENOMEM;
    return -1;
  }
  static const auto next = reinterpret_cast<int (*)(struct pollfd*, nfds_t, int)>(::dlsym(RTLD_NEXT, "poll"));
  return next(fds, count, timeout);
}

namespace pelko::proxy_server {
namespace {

using namespace testing;

// What a browser waits for at most before the test calls its request lost.
constexpr auto kNoHang = 30s;

std::optional<Message> get(const Service& service, const std::string& path = "/") {
  Client c(service.port(), kNoHang);
  return send_and_read(c, get_request("http://127.0.0.1:9" + path));
}

class CurlThreadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    traffic::init_traffic_stats("proxy_1_1", std::nullopt);
    ::setenv("NO_PROXY", "*", 1);
  }
  void TearDown() override {
    disarm();
    g_poll_fails = false;
    set_upstream_client_timeouts_for_tests(UpstreamClientTimeouts{});
    traffic::reset_traffic_stats_for_tests();
  }
  static void arm(long nth, std::size_t from = SIZE_MAX) {
    g_failed = 0;
    g_countdown = nth;
    g_fail_from = from;
    g_armed = true;
  }
  static void disarm() {
    g_armed = false;
    g_countdown = 0;
    g_fail_from = SIZE_MAX;
  }
  static void expect_served(const Service& service, const std::string& what) {
    auto m = get(service, "/next");
    ASSERT_TRUE(m) << "no answer after " << what;
    EXPECT_EQ(m->status(), 200) << what << ": " << m->body;
    EXPECT_EQ(m->body, "GET http://127.0.0.1:9/next HTTP/1.1") << what;
  }
};

bool failed_on_the_client_road(const Message& m) {
  return m.status() == 502 && (m.body.starts_with("Request failed: ") || m.body.starts_with("Response body failed: "));
}

// Every allocation the curl thread makes for a request fails in turn, one per
// request: taking the request over, the answer's head and body in libcurl's
// callbacks, a streamed body's hand-over, the outcome and its post. Each
// request is answered (served, or 502 with the reason) and the next one is
// served as usual.
TEST_F(CurlThreadFaults, EachAllocationOnTheThreadMayFail) {
  Origin proxy([](int fd, const OriginRequest& r) {
    send_all(fd, ok_answer(r.start_line, "X-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\nSet-Cookie: long=" +
                                             std::string(200, 'c') + "\r\n"));
  });
  Service service(setup_for("http://127.0.0.1:" + std::to_string(proxy.port())));
  const std::string body = random_bytes<std::string>(3 * kBodyInHandBytes + 5, 7);
  struct Case {
    std::string name, request;
  };
  const std::vector<Case> cases = {
      {"GET", get_request("http://127.0.0.1:9/get")},
      {"streamed POST", "POST http://127.0.0.1:9/post HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body},
  };
  for (const auto& c : cases) {
    expect_served(service, c.name + ", before");
    long failed_answers = 0;
    long nth = 1;
    for (; nth <= 2000; ++nth) {
      const std::string what = c.name + ", allocation " + std::to_string(nth);
      arm(nth);
      std::optional<Message> m;
      {
        Client client(service.port(), kNoHang);
        m = send_and_read(client, c.request);
      }
      disarm();
      const bool fired = g_failed.load() > 0;
      ASSERT_TRUE(m) << "no answer: " << what;
      if (m->status() != 200) {
        EXPECT_TRUE(failed_on_the_client_road(*m)) << what << ": " << m->status() << " " << m->body;
        ++failed_answers;
      }
      expect_served(service, what);
      if (::testing::Test::HasFailure()) return;
      if (!fired) break;  // the request made fewer allocations than that
    }
    EXPECT_LT(nth, 2000) << c.name;
    // Some of the failures could not be made good and failed their request.
    EXPECT_GT(failed_answers, 0) << c.name;
  }
}

// A callback that cannot take in what libcurl hands it (the memory for a long
// header line, or for the body) aborts its transfer: the request fails with
// the reason, the thread goes on.
TEST_F(CurlThreadFaults, ACallbackThatFailsAbortsItsTransferOnly) {
  struct Case {
    std::string name, answer, says;
  };
  const std::vector<Case> cases = {
      {"header line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(50000, 'h') + "\r\nContent-Length: 2\r\n\r\nok",
       "Request failed: std::bad_alloc"},
      {"body", ok_answer(std::string(300000, 'b')), "Response body failed: std::bad_alloc"},
  };
  for (const auto& c : cases) {
    Origin proxy([&c](int fd, const OriginRequest& r) {
      send_all(fd, r.start_line.find("/next") != std::string::npos ? ok_answer(r.start_line) : c.answer);
    });
    Service service(setup_for("http://127.0.0.1:" + std::to_string(proxy.port())));
    arm(0, 32 * 1024);
    auto m = get(service);
    disarm();
    ASSERT_TRUE(m) << c.name;
    EXPECT_GT(g_failed.load(), 0) << c.name;
    EXPECT_EQ(m->status(), 502) << c.name;
    EXPECT_EQ(m->body, c.says) << c.name;
    expect_served(service, c.name);
  }
}

// Should the thread end, the requests it had fail at once (not at the read
// deadline), their connections to the upstream are closed, and the next
// request starts another thread.
TEST_F(CurlThreadFaults, AThreadThatEndsFailsItsRequestsAndTheNextOneStartsAnother) {
  UpstreamClientTimeouts patient;
  patient.read = std::chrono::seconds(3600);
  set_upstream_client_timeouts_for_tests(patient);
  std::atomic<int> closed{0};
  Origin silent([&closed](int fd, const OriginRequest&) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ++closed;
  });
  Service waiting(setup_for("http://127.0.0.1:" + std::to_string(silent.port())));
  constexpr int kRequests = 3;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<Client>(waiting.port(), kNoHang));
    ASSERT_TRUE(clients.back()->send(get_request("http://127.0.0.1:9/wait")));
  }
  ASSERT_TRUE(eventually([&] { return silent.requests().size() == kRequests; }, kPatience));

  end_client_thread_for_tests();
  for (auto& c : clients) {
    auto m = c->read();
    ASSERT_TRUE(m) << "a request of the ended thread was left waiting";
    EXPECT_EQ(m->status(), 502);
    EXPECT_EQ(m->body, "Request failed: the HTTP client's thread ended");
  }
  EXPECT_TRUE(eventually([&] { return closed.load() == kRequests; }, kPatience));

  Origin proxy([](int fd, const OriginRequest& r) { send_all(fd, ok_answer(r.start_line)); });
  Service service(setup_for("http://127.0.0.1:" + std::to_string(proxy.port())));
  expect_served(service, "the thread's end");
}

// A wait of libcurl's that fails is logged once (the log gate) and not made
// again at once: the thread does not spin, answers the requests it has (libcurl
// waits the same way inside a transfer, so they may fail), and serves again
// once waiting works.
TEST_F(CurlThreadFaults, AFailedWaitIsLoggedAndPaced) {
  Origin proxy([](int fd, const OriginRequest& r) { send_all(fd, ok_answer(r.start_line)); });
  Service service(setup_for("http://127.0.0.1:" + std::to_string(proxy.port())));
  expect_served(service, "the start");
  LogCapture log("vivivarirera_rav=warn");
  g_failed_polls = 0;
  const auto begin = std::chrono::steady_clock::now();
  g_poll_fails = true;
  auto m = get(service);
  ASSERT_TRUE(m) << "a request was left waiting";
  EXPECT_TRUE(m->status() == 200 || failed_on_the_client_road(*m)) << m->status() << " " << m->body;
  std::this_thread::sleep_for(1s);
  g_poll_fails = false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  ASSERT_GT(g_failed_polls.load(), 0) << "the injected failure never reached libcurl";
  // The pause between waits is far longer than 10 ms; a spinning thread makes
  // thousands of waits in that time.
  EXPECT_LT(g_failed_polls.load(), elapsed.count() / 10);
  EXPECT_EQ(log.count("Waiting for HTTP client transfers failed: "), 1u) << log.text();
  expect_served(service, "the failing waits");
}

}  // namespace
}  // namespace pelko::proxy_server
