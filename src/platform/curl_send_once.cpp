// The pre-request callback that keeps a request from going out twice.

#include "platform/curl_send_once.hpp"

#include <cstring>

namespace pelko::platform {

namespace {

extern "C" int on_send_attempt(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/,
                               int /*local_port*/) noexcept {
  return static_cast<SendOnce*>(user)->begin_attempt();
}

}  // namespace

CURLcode SendOnce::watch(CURL* easy, const char* errors) noexcept {
  errors_ = errors;
  attempts_ = 0;
  refused_ = false;
  first_end_[0] = '\0';
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_send_attempt);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  return rc;
}

int SendOnce::begin_attempt() noexcept {
  if (++attempts_ == 1) return CURL_PREREQFUNC_OK;
  if (!refused_) {
    refused_ = true;
    // What ended the first attempt is in the buffer: libcurl writes only a
    // transfer's first error there, and nothing failed before that attempt.
    const std::size_t n = errors_ == nullptr ? 0 : ::strnlen(errors_, sizeof first_end_ - 1);
    std::memcpy(first_end_, errors_ == nullptr ? "" : errors_, n);
    first_end_[n] = '\0';
  }
  return CURL_PREREQFUNC_ABORT;
}

std::string SendOnce::refusal(std::string_view peer) const {
  std::string reason(first_end_);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  if (reason.empty()) reason = "Empty reply from server";
  return reason + "; the request was not sent again, as the " + std::string(peer) + " may have read it";
}

}  // namespace pelko::platform
