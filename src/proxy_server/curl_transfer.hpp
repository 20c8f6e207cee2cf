#pragma once
// One transfer of the upstream HTTP client (the libcurl easy handle, what it
// sends and what it collected), handed to the curl thread (curl_thread.hpp).
// Used by the client only.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/curl_send_once.hpp"
#include "proxy_server/curl_thread.hpp"
#include "proxy_server/upstream_client.hpp"

namespace pelko::proxy_server {

namespace asio = boost::asio;

// The hand-over of a streamed request body: the pump on the request's event
// loop fills `ready` when it is empty; libcurl takes from it on its thread,
// pauses the upload while it is empty and wakes the pump once it drained it.
struct UploadPipe {
  std::mutex mutex;
  std::string ready;
  std::size_t taken = 0;
  bool ended = false;   // nothing follows `ready`
  bool broken = false;  // the browser's body broke off: the transfer is aborted
  bool paused = false;  // libcurl waits for bytes
  std::uint64_t sent = 0;
  // The pump's wait for room; touched on `executor` only.
  asio::steady_timer* waiter = nullptr;
  asio::any_io_executor executor;
};

struct Transfer {
  CURL* easy = nullptr;
  CURLU* url = nullptr;  // the request URL as libcurl read it, once
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string request_body;
  std::shared_ptr<UploadPipe> upload;  // set when the body streams
  std::optional<std::uint64_t> upload_length;
  bool head_request = false;

  // The answer as it arrives. A new status line (an interim 1xx answer came
  // first) starts the head again; lines after the final head (trailers) are
  // ignored.
  unsigned status = 0;
  bool head_complete = false;
  std::vector<upstream::HeaderField> headers;
  std::string body;
  bool too_large = false;
  // What a callback met when it failed (it aborted the transfer): the request
  // fails with its text.
  std::exception_ptr failure;
  // Watches a request that is not idempotent: libcurl's second attempt to
  // send it is refused.
  platform::SendOnce send_once;

  // Set by the curl thread when the transfer ends; it keeps the transfer until
  // the outcome is handed over, so that a hand-over that failed is made again.
  enum class End { Running, Done, Cancelled, NotStarted, ThreadEnded };
  End end = End::Running;
  CURLcode result = CURLE_OK;  // libcurl's, for Done
  std::optional<UpstreamHttpOutcome> outcome;

  // Only ever constructed in place and moved from (assignment is not usable
  // on this handler type).
  std::optional<asio::any_completion_handler<void(UpstreamHttpOutcome)>> handler;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_url_cleanup(url);
    curl_slist_free_all(header_list);
  }
};

// Configures the easy handle for `request` through the proxy; false when
// libcurl refuses a setting.
bool prepare_transfer(Transfer& t, const UpstreamHttpRequest& request, const std::string& proxy_url,
                      const std::string& username, const std::string& password);

// What the request is answered with once its transfer ended (Transfer::end,
// and for Done libcurl's result).
UpstreamHttpOutcome outcome_of_end(Transfer& t);

// Starts a transfer and completes the handler from the curl thread; a
// cancellation of the wait removes the transfer.
struct StartTransfer {
  std::shared_ptr<Transfer> transfer;

  template <typename Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    transfer->work.emplace(asio::make_work_guard(ex));
    transfer->handler.emplace(std::forward<Handler>(handler));
    // After the type-erased handler took its place: it installs a handler of
    // its own in the slot, which this one replaces.
    if (slot.is_connected()) {
      slot.assign([t = transfer](asio::cancellation_type) { cancel_transfer(t); });
    }
    submit_transfer(transfer);
  }
};

}  // namespace pelko::proxy_server
