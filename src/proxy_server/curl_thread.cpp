// The curl thread: one thread that drives every transfer of the upstream
// HTTP client on one libcurl multi handle. Requests hand their transfers over
// through its queues; it answers each on the request's executor, survives a
// failed round, and when it ends all the same, fails what it had and lets the
// next request start another.

#include "proxy_server/curl_thread.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/thread_start.hpp"
#include "proxy_server/curl_transfer.hpp"
#include "proxy_server/upstream_client.hpp"
#include "relay/log_gate.hpp"

namespace pelko::proxy_server {

namespace {

// A pause after a round or a wait that failed, so that a failure that stays
// does not spin the thread.
constexpr std::chrono::milliseconds kFailurePause{100};

class CurlThread {
 public:
  static CurlThread& instance() {
    // Never destroyed: threads that run it may outlive every caller.
    static CurlThread* const thread = new CurlThread();
    return *thread;
  }

  void submit(std::shared_ptr<Transfer> t) {
    if (multi_ == nullptr) {
      fail(t, "failed to start the request");
      return;
    }
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      failure = start_thread();
      if (!failure) incoming_.push_back(t);
    }
    if (failure) {
      fail(t, "failed to start the request: " + *failure);
      return;
    }
    curl_multi_wakeup(multi_);
  }

  // Lets a paused upload go on (bytes arrived, or its end).
  void resume(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      if (!started_) return;  // the transfer was failed when the thread ended
      resumed_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      if (!started_) return;  // nothing was started, or it was failed when the thread ended
      cancelled_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void end_for_tests() {
    {
      std::lock_guard lock(mutex_);
      if (!started_) return;
      end_for_tests_ = true;
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // What the thread took over from the queues; what a failed round left there
  // comes first in the next one.
  struct Taken {
    std::vector<std::shared_ptr<Transfer>> incoming;
    std::vector<std::shared_ptr<Transfer>> cancelled;
    std::vector<std::shared_ptr<Transfer>> resumed;
    bool empty() const { return incoming.empty() && cancelled.empty() && resumed.empty(); }
  };

  // Without a multi handle no transfer can run: every request then answers
  // "failed to start the request". The thread is started by the first
  // request (start_thread).
  CurlThread() {
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      LOG_ERROR(log::target::proxy_server, "libcurl could not be initialised: {}", curl_easy_strerror(rc));
      return;
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
      LOG_ERROR(log::target::proxy_server, "libcurl could not create its transfer handle");
      return;
    }
  }

  // Starts the thread unless it runs (mutex_ held); what stood in the way
  // when it cannot start (the request that asked fails, the next one tries
  // again).
  std::optional<std::string> start_thread() {
    if (started_) return std::nullopt;
    auto thread = start_named_thread("curl", [this] { run(); });
    if (!thread) {
      LOG_ERROR(log::target::proxy_server, "No thread for HTTP client requests: {}", thread.error().text());
      return thread.error().text();
    }
    // Never joined: it ends on its own (retire) or with the process.
    thread->detach();
    started_ = true;
    return std::nullopt;
  }

  // Hands the outcome to the handler on its executor. The handler and the
  // work guard stay with the transfer until the post is made, so that a post
  // that failed (no memory) can be made again. Once it is made, this thread
  // touches neither: the guard is let go on the handler's own thread, since
  // whoever waits for the outcome may end the handler's event loop as soon as
  // it has it.
  static void hand_over(const std::shared_ptr<Transfer>& t) {
    if (!t->handler || !*t->handler || !t->work) return;
    asio::post(t->work->get_executor(), [t] {
      auto work = std::exchange(t->work, std::nullopt);
      asio::any_completion_handler<void(UpstreamHttpOutcome)> handler(std::move(*t->handler));
      t->handler.reset();
      UpstreamHttpOutcome out = std::move(*t->outcome);
      std::move(handler)(std::move(out));
    });
  }

  // Answers a transfer that never reached the thread.
  static void fail(const std::shared_ptr<Transfer>& t, std::string error) {
    UpstreamHttpOutcome out;
    out.error = std::move(error);
    t->outcome = std::move(out);
    hand_over(t);
  }

  // Hands over the outcome of a transfer that ended; throws when it cannot
  // (the transfer is kept and the next round tries again).
  static void finish(const std::shared_ptr<Transfer>& t) {
    if (!t->outcome) t->outcome = outcome_of_end(*t);
    hand_over(t);
  }

  void run() {
    Taken taken;
    // However the loop is left, no request waits for this thread any more.
    struct Retire {
      CurlThread& self;
      Taken& taken;
      ~Retire() { self.retire(taken); }
    } retire{*this, taken};
    while (!end_for_tests_.exchange(false)) {
      if (!run_round([&] { round(taken); })) std::this_thread::sleep_for(kFailurePause);
    }
  }

  void round(Taken& taken) {
    if (taken.empty()) {
      std::lock_guard lock(mutex_);
      taken.incoming.swap(incoming_);
      taken.cancelled.swap(cancelled_);
      taken.resumed.swap(resumed_);
    }
    for (auto& t : taken.incoming) {
      if (t) start(t);
    }
    taken.incoming.clear();
    for (auto& t : taken.cancelled) {
      if (owns_running(t)) stop(*t, Transfer::End::Cancelled);
    }
    taken.cancelled.clear();
    for (auto& t : taken.resumed) {
      if (owns_running(t)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
    taken.resumed.clear();

    int still_running = 0;
    curl_multi_perform(multi_, &still_running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = running_.find(easy);
      if (it == running_.end()) {
        curl_multi_remove_handle(multi_, easy);
        continue;
      }
      stop(*it->second, Transfer::End::Done, rc);
    }
    for (auto it = running_.begin(); ended_ > 0 && it != running_.end();) {
      if (it->second->end == Transfer::End::Running) {
        ++it;
        continue;
      }
      finish(it->second);
      it = running_.erase(it);
      --ended_;
    }
    if (CURLMcode rc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); rc != CURLM_OK) {
      relay::warn_throttled(log::target::proxy_server, "curl_multi_poll",
                            fmt::format("Waiting for HTTP client transfers failed: {}", curl_multi_strerror(rc)));
      std::this_thread::sleep_for(kFailurePause);
    }
  }

  // Takes over a submitted transfer; when its entry cannot be made it stays
  // in `slot` for the next round.
  void start(std::shared_ptr<Transfer>& slot) {
    running_.try_emplace(slot->easy, slot);
    std::shared_ptr<Transfer> t = std::move(slot);
    if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) stop(*t, Transfer::End::NotStarted);
  }

  bool owns_running(const std::shared_ptr<Transfer>& t) const {
    auto it = running_.find(t->easy);
    return it != running_.end() && it->second == t && t->end == Transfer::End::Running;
  }

  // Ends a running transfer; its outcome is handed over at the end of the round.
  void stop(Transfer& t, Transfer::End end, CURLcode result = CURLE_OK) {
    if (t.end != Transfer::End::Running) return;
    curl_multi_remove_handle(multi_, t.easy);
    t.end = end;
    t.result = result;
    ++ended_;
  }

  // The thread ends: every transfer it had, and every one still queued for
  // it, fails; the next request starts another thread, which finds the
  // multi handle and the map empty.
  void retire(Taken& taken) noexcept {
    auto owned = std::move(running_);
    running_.clear();
    ended_ = 0;
    for (auto& [easy, t] : owned) curl_multi_remove_handle(multi_, easy);
    Taken queued;
    {
      std::lock_guard lock(mutex_);
      started_ = false;
      queued.incoming.swap(incoming_);
      queued.cancelled.swap(cancelled_);
      queued.resumed.swap(resumed_);
    }
    LOG_ERROR(log::target::proxy_server,
              "The HTTP client's thread ended: the requests it had fail, the next one starts another");
    auto fail_one = [](const std::shared_ptr<Transfer>& t) {
      if (!t) return;
      if (t->end == Transfer::End::Running) t->end = Transfer::End::ThreadEnded;
      try {
        finish(t);
      } catch (...) {
        LOG_ERROR(log::target::proxy_server, "An HTTP client request could not be answered: {}",
                  failure_error(std::current_exception()).text());
      }
    };
    for (auto& [easy, t] : owned) fail_one(t);
    for (auto& t : taken.incoming) fail_one(t);
    for (auto& t : queued.incoming) fail_one(t);
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  bool started_ = false;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancelled_;
  std::vector<std::shared_ptr<Transfer>> resumed_;
  std::atomic<bool> end_for_tests_{false};
  // The thread's own: every transfer it took over until its outcome is handed
  // over, and how many of them ended.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::size_t ended_ = 0;
};

}  // namespace

void submit_transfer(std::shared_ptr<Transfer> t) { CurlThread::instance().submit(std::move(t)); }
void resume_transfer(std::shared_ptr<Transfer> t) { CurlThread::instance().resume(std::move(t)); }
void cancel_transfer(std::shared_ptr<Transfer> t) { CurlThread::instance().cancel(std::move(t)); }
void end_client_thread_for_tests() { CurlThread::instance().end_for_tests(); }

}  // namespace pelko::proxy_server
