// The libcurl side of the upstream HTTP client: the callbacks that collect
// an answer and feed a streamed upload, the easy handle's settings, and the
// thread that drives every transfer on one multi handle.

#include "proxy_server/curl_transfer.hpp"

#include <atomic>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_start.hpp"
#include "proxy_server/plain_request.hpp"
#include "upstream/raw_response.hpp"

namespace pelko::proxy_server {

namespace {

extern "C" std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (t->head_complete) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->status = upstream::parse_status_line(line).value_or(0);
    t->headers.clear();
    return n;
  }
  if (line.empty()) {
    // The end of a head; an interim answer is followed by the real one.
    if (t->status >= 200 || t->status == 0 || t->status == 101) t->head_complete = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    // An obsolete folded continuation line.
    t->headers.back().second += ' ';
    t->headers.back().second += text::trim(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->headers.emplace_back(text::to_lower_ascii(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1))));
  return n;
}

extern "C" std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > kMaxPlainBodyBytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

extern "C" std::size_t on_upload_data(char* dest, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  UploadPipe& pipe = *t->upload;
  std::lock_guard lock(pipe.mutex);
  if (pipe.broken) return CURL_READFUNC_ABORT;
  const std::size_t available = pipe.ready.size() - pipe.taken;
  if (available == 0) {
    if (pipe.ended) return 0;
    pipe.paused = true;
    return CURL_READFUNC_PAUSE;
  }
  const std::size_t n = std::min(available, size * count);
  std::memcpy(dest, pipe.ready.data() + pipe.taken, n);
  pipe.taken += n;
  pipe.sent += n;
  if (pipe.taken == pipe.ready.size() && !pipe.ended) {
    asio::post(pipe.executor, [p = t->upload] {
      if (p->waiter) p->waiter->cancel();
    });
  }
  return n;
}

UpstreamHttpOutcome outcome_of(Transfer& t, CURLcode rc) {
  UpstreamHttpOutcome out;
  if (rc == CURLE_OK && !t.head_complete) {
    // The connection ended inside the answer's head: no answer at all.
    out.stage = UpstreamHttpOutcome::Stage::Send;
    out.error = "the upstream closed the connection inside the response head";
    return out;
  }
  if (rc == CURLE_OK) {
    out.stage = UpstreamHttpOutcome::Stage::Done;
    out.status = t.status;
    if (out.status == 0) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      out.status = static_cast<unsigned>(code);
    }
    out.headers = std::move(t.headers);
    out.body = std::move(t.body);
    return out;
  }
  if (t.too_large) {
    out.stage = UpstreamHttpOutcome::Stage::Body;
    out.error = fmt::format("response body exceeds {} bytes", kMaxPlainBodyBytes);
    return out;
  }
  out.stage = t.head_complete ? UpstreamHttpOutcome::Stage::Body : UpstreamHttpOutcome::Stage::Send;
  out.error = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  return out;
}

// ---------------------------------------------------------------------------
// The thread that drives every transfer on one multi handle.

class CurlThread {
 public:
  static CurlThread& instance() {
    // Never destroyed: the thread runs until the process ends.
    static CurlThread* const thread = new CurlThread();
    return *thread;
  }

  void submit(std::shared_ptr<Transfer> t) {
    if (multi_ == nullptr) {
      UpstreamHttpOutcome out;
      out.error = "failed to start the request";
      complete(t, std::move(out));
      return;
    }
    if (auto failure = start_thread()) {
      UpstreamHttpOutcome out;
      out.error = "failed to start the request: " + *failure;
      complete(t, std::move(out));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // Lets a paused upload go on (bytes arrived, or its end).
  void resume(std::shared_ptr<Transfer> t) {
    if (!started_.load(std::memory_order_acquire)) return;
    {
      std::lock_guard lock(mutex_);
      resumed_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Transfer> t) {
    if (!started_.load(std::memory_order_acquire)) return;  // nothing was started
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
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

  // Starts the thread unless it runs; what stood in the way when it cannot
  // start (the request that asked fails, the next one tries again).
  std::optional<std::string> start_thread() {
    if (started_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(start_mutex_);
    if (started_.load(std::memory_order_relaxed)) return std::nullopt;
    auto thread = start_named_thread("curl", [this] { run(); });
    if (!thread) {
      LOG_ERROR(log::target::proxy_server, "No thread for HTTP client requests: {}", thread.error().text());
      return thread.error().text();
    }
    // Never joined: the thread runs until the process ends.
    thread->detach();
    started_.store(true, std::memory_order_release);
    return std::nullopt;
  }

  static void complete(const std::shared_ptr<Transfer>& t, UpstreamHttpOutcome out) {
    if (!t->handler || !*t->handler || !t->work) return;
    asio::any_completion_handler<void(UpstreamHttpOutcome)> handler(std::move(*t->handler));
    t->handler.reset();
    asio::any_io_executor ex = t->work->get_executor();
    asio::post(ex, [h = std::move(handler), out = std::move(out)]() mutable { std::move(h)(std::move(out)); });
    t->work.reset();
  }

  void run() {
    std::vector<std::shared_ptr<Transfer>> incoming;
    std::vector<std::shared_ptr<Transfer>> cancelled;
    std::vector<std::shared_ptr<Transfer>> resumed;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        incoming.swap(incoming_);
        cancelled.swap(cancelled_);
        resumed.swap(resumed_);
      }
      for (auto& t : incoming) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          UpstreamHttpOutcome out;
          out.error = "failed to start the request";
          complete(t, std::move(out));
          continue;
        }
        running_.emplace(t->easy, std::move(t));
      }
      incoming.clear();
      for (auto& t : cancelled) {
        auto it = running_.find(t->easy);
        if (it == running_.end()) continue;  // finished already
        curl_multi_remove_handle(multi_, t->easy);
        running_.erase(it);
        UpstreamHttpOutcome out;
        out.stage = UpstreamHttpOutcome::Stage::Aborted;
        out.error = "request cancelled";
        complete(t, std::move(out));
      }
      cancelled.clear();
      for (auto& t : resumed) {
        if (running_.count(t->easy) != 0) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      resumed.clear();

      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        auto it = running_.find(easy);
        curl_multi_remove_handle(multi_, easy);
        if (it == running_.end()) continue;
        std::shared_ptr<Transfer> t = std::move(it->second);
        running_.erase(it);
        complete(t, outcome_of(*t, rc));
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex start_mutex_;
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancelled_;
  std::vector<std::shared_ptr<Transfer>> resumed_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;  // the thread's own
};

bool has_field(const std::vector<upstream::HeaderField>& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (text::iequals_ascii(n, name)) return true;
  }
  return false;
}

}  // namespace

void submit_transfer(std::shared_ptr<Transfer> t) { CurlThread::instance().submit(std::move(t)); }
void resume_transfer(std::shared_ptr<Transfer> t) { CurlThread::instance().resume(std::move(t)); }
void cancel_transfer(std::shared_ptr<Transfer> t) { CurlThread::instance().cancel(std::move(t)); }

// Configures the easy handle; false when libcurl refuses a setting.
bool prepare_transfer(Transfer& t, const UpstreamHttpRequest& request, const std::string& proxy_url,
                      const std::string& username, const std::string& password) {
  const std::string& url = request.url;
  t.easy = curl_easy_init();
  if (!t.easy) return false;
  CURL* e = t.easy;
  const auto timeouts = upstream_client_timeouts();
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str()));
  if (!username.empty() || !password.empty()) {
    set(curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, username.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, password.c_str()));
  }
  // The program sets NO_PROXY=* for its children; it must not bypass the upstream here.
  set(curl_easy_setopt(e, CURLOPT_NOPROXY, ""));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts->connect.count())));
  // "No data for the read deadline" ends the transfer.
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts->read.count())));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_data));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));

  const std::string& m = request.method;
  const bool has_body = !t.request_body.empty() || t.upload;
  const bool sends_body = has_body || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    t.head_request = true;
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (m == "GET" && !has_body) {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else if (m == "DELETE" && !has_body) {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"));
  } else if (t.upload) {
    // Sent as it streams in (chunked when its length is unknown), on a new
    // connection that is closed after: libcurl re-sends a request whose
    // pooled connection turns out dead, and these bytes are gone by then.
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         t.upload_length ? static_cast<curl_off_t>(*t.upload_length) : static_cast<curl_off_t>(-1)));
    set(curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_upload_data));
    set(curl_easy_setopt(e, CURLOPT_READDATA, &t));
    set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
    if (m != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()));
  } else {
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size())));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data()));
    if (m != "POST") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()));
  }

  auto add = [&t, &ok](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) {
      ok = false;
      return;
    }
    t.header_list = next;
  };
  for (const auto& [name, value] : request.headers) {
    // "name;" is libcurl's way to send a field with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Fields libcurl would add on its own unless told otherwise.
  if (!has_field(request.headers, "accept")) add("Accept:");
  add("Expect:");
  if (sends_body && !has_field(request.headers, "content-type")) add("Content-Type:");
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list));
  return ok;
}

}  // namespace pelko::proxy_server
