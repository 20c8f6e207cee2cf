// The cached upstream HTTP clients and the requests they send; the transfers
// themselves run on the curl thread (curl_thread.cpp).

#include "proxy_server/upstream_client.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/snapshot.hpp"
#include "proxy_server/curl_transfer.hpp"
#include "upstream/upstream.hpp"

namespace pelko::proxy_server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

Snapshot<UpstreamClientTimeouts> g_timeouts;

}  // namespace

std::shared_ptr<const UpstreamClientTimeouts> upstream_client_timeouts() { return g_timeouts.get(); }
void set_upstream_client_timeouts_for_tests(UpstreamClientTimeouts timeouts) { g_timeouts.set(std::move(timeouts)); }

namespace {

struct ClientCache {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const UpstreamHttpClient>, std::less<>> clients;
};

ClientCache& client_cache() {
  static ClientCache cache;
  return cache;
}

Result<std::shared_ptr<const UpstreamHttpClient>> build_client(const std::string& upstream_text) {
  auto parsed = upstream::parse_upstream_url(upstream_text);
  if (!parsed.ok()) return parsed.error();
  const url::Url& u = parsed.value();
  std::string scheme;
  std::uint16_t default_port = 0;
  if (u.scheme == "socks5") {
    // The proxy resolves target names, whatever the letter case of the scheme.
    scheme = "socks5h";
    default_port = 1080;
  } else if (u.scheme == "socks4") {
    return Error::other("SOCKS4 should be handled manually");
  } else if (u.scheme == "http" || u.scheme == "https") {
    // An https upstream is an HTTP proxy spoken to in plain text, like http.
    scheme = "http";
    default_port = 8080;
  } else {
    return Error::other(fmt::format("Unsupported proxy scheme: {}", u.scheme));
  }
  std::string host = u.host.empty() ? std::string("127.0.0.1") : u.host;
  // The host becomes part of libcurl's proxy URL: nothing that could end it.
  if (!upstream::is_safe_target_host(host) || host.find_first_of("@#?") != std::string::npos) {
    return Error(ErrorKind::InvalidInput, "invalid proxy host");
  }
  std::string proxy_url = fmt::format("{}://{}:{}", scheme, host, u.port.value_or(default_port));
  auto creds = upstream::url_credentials(u);
  return std::shared_ptr<const UpstreamHttpClient>(
      std::make_shared<UpstreamHttpClient>(std::move(proxy_url), std::move(creds.username), std::move(creds.password)));
}

}  // namespace

UpstreamHttpClient::UpstreamHttpClient(std::string proxy_url, std::string username, std::string password)
    : proxy_url_(std::move(proxy_url)), username_(std::move(username)), password_(std::move(password)) {}

UpstreamHttpClient::~UpstreamHttpClient() { std::fill(password_.begin(), password_.end(), '\0'); }

namespace {

// Feeds a streamed body to the transfer one piece at a time: the next piece
// is read from the browser while libcurl sends the last one, and no more is
// read until libcurl took it. Never completes on its own: the transfer's end
// cancels it.
asio::awaitable<void> pump_upload(std::shared_ptr<Transfer> t, std::shared_ptr<upstream::RequestBodyStream> body) {
  UploadPipe& pipe = *t->upload;
  asio::steady_timer waiter(co_await asio::this_coro::executor);
  struct Unhook {
    UploadPipe& pipe;
    ~Unhook() { pipe.waiter = nullptr; }
  } unhook{pipe};
  auto room = [&pipe] {
    std::lock_guard lock(pipe.mutex);
    return pipe.taken == pipe.ready.size();
  };
  std::string piece(upstream::kRequestBodyPiece, '\0');
  for (;;) {
    std::size_t n = 0;
    bool broken = false;
    try {
      n = co_await body->read_some(asio::buffer(piece));
    } catch (const upstream::RequestBodyError&) {
      broken = true;
    }
    while (!room()) {
      pipe.waiter = &waiter;
      waiter.expires_at(asio::steady_timer::time_point::max());
      co_await waiter.async_wait(asio::as_tuple(asio::use_awaitable));
      pipe.waiter = nullptr;
    }
    bool resume = false;
    {
      std::lock_guard lock(pipe.mutex);
      if (broken) {
        pipe.broken = true;
      } else if (n == 0) {
        pipe.ended = true;
      } else {
        pipe.ready.assign(piece.data(), n);
        pipe.taken = 0;
      }
      resume = pipe.paused;
      pipe.paused = false;
    }
    if (resume) resume_transfer(t);
    if (broken || n == 0) break;
  }
  waiter.expires_at(asio::steady_timer::time_point::max());
  co_await waiter.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<UpstreamHttpOutcome> UpstreamHttpClient::execute(UpstreamHttpRequest request) const {
  auto transfer = std::make_shared<Transfer>();
  transfer->request_body = std::move(request.body);
  if (request.body_stream) {
    transfer->upload = std::make_shared<UploadPipe>();
    transfer->upload->executor = co_await asio::this_coro::executor;
    // The bytes in hand go first.
    transfer->upload->ready = std::move(transfer->request_body);
    transfer->request_body.clear();
    transfer->upload_length = request.body_stream->declared_length();
  }
  if (!prepare_transfer(*transfer, request, proxy_url_, username_, password_)) {
    UpstreamHttpOutcome out;
    out.error = "failed to set up the request";
    co_return out;
  }
  const std::uint64_t whole_body = transfer->request_body.size();
  std::shared_ptr<UploadPipe> upload = transfer->upload;
  // A named initiation object (CONTRIBUTING.md, "Coroutines").
  StartTransfer start{transfer};
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(UpstreamHttpOutcome)>(start, asio::use_awaitable);
  if (!upload) {
    UpstreamHttpOutcome out = co_await std::move(wait);
    out.body_sent = whole_body;
    co_return out;
  }
  auto outcome = co_await (std::move(wait) || pump_upload(transfer, std::move(request.body_stream)));
  UpstreamHttpOutcome out = std::move(std::get<0>(outcome));
  std::lock_guard lock(upload->mutex);
  out.body_sent = upload->sent;
  if (upload->broken && out.stage != UpstreamHttpOutcome::Stage::Done) {
    // Not the upstream's failure: the browser's body broke off.
    out.stage = UpstreamHttpOutcome::Stage::Aborted;
    out.error = "the request body broke off";
  }
  co_return out;
}

Result<std::shared_ptr<const UpstreamHttpClient>> upstream_http_client(const std::string& upstream) {
  auto& cache = client_cache();
  // Held through the build: a first use makes other callers wait.
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.clients.find(upstream); it != cache.clients.end()) return it->second;
  auto built = build_client(upstream);
  if (!built.ok()) return built.error();
  cache.clients.emplace(upstream, built.value());
  return built.value();
}

std::size_t upstream_client_count() {
  auto& cache = client_cache();
  std::lock_guard lock(cache.mutex);
  return cache.clients.size();
}

}  // namespace pelko::proxy_server
