#pragma once
// A request that libcurl sends once. libcurl sends a request again, on a new
// connection, when the connection kept from an earlier request that it went
// out on ends without a byte of answer, whatever its method: a POST too,
// which the peer may have read and acted on before it hung up. SendOnce sits
// in the transfer's pre-request callback, lets the first attempt go and
// refuses every later one before it is sent, and keeps what ended the first.
//
// libcurl counts those attempts per easy handle, across its transfers, and
// once the count reached five it gives up on its own ("Connection died,
// tried 5 times before giving up") without asking the callback: a handle
// that SendOnce watches makes one transfer only (connections are kept in a
// multi handle or a share, not in the easy handle).

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace pelko::platform {

class SendOnce {
 public:
  SendOnce() = default;
  SendOnce(const SendOnce&) = delete;
  SendOnce& operator=(const SendOnce&) = delete;

  // Watches the transfer of `easy`, a handle that has made none before, whose
  // error buffer (CURLOPT_ERRORBUFFER) is `errors`. libcurl calls back into
  // this object, which stays in place until that transfer ended.
  CURLcode watch(CURL* easy, const char* errors) noexcept;

  // True when a later attempt was refused: the transfer then failed
  // (CURLE_ABORTED_BY_CALLBACK) with its request sent once, unanswered.
  bool refused() const noexcept { return refused_; }

  // Why a refused request failed: what ended its first attempt, as libcurl
  // said it ("Empty reply from server" when the connection just ended), and
  // that it was not sent again, as `peer` ("server", "upstream") may have
  // read it.
  std::string refusal(std::string_view peer) const;

  // The pre-request callback's work: CURL_PREREQFUNC_OK for the first
  // attempt, CURL_PREREQFUNC_ABORT for every later one.
  int begin_attempt() noexcept;

 private:
  const char* errors_ = nullptr;
  int attempts_ = 0;
  bool refused_ = false;
  // The error buffer as the first attempt left it (copied without an
  // allocation: the callback cannot fail).
  char first_end_[CURL_ERROR_SIZE] = {};
};

}  // namespace pelko::platform
