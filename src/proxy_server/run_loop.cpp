#include "proxy_server/run_loop.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/sockets.hpp"
#include "common/thread_start.hpp"
#include "common/text.hpp"
#include "direct_exit/adapter.hpp"
#include "proxy_storage/records.hpp"
#include "relay/log_gate.hpp"
#include "relay/tunnel.hpp"
#include "proxy_server/watchdog.hpp"
#include "traffic/persist.hpp"
#include "traffic/traffic_stats.hpp"
#include "traffic/traffic_tasks.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const auto kTarget = log::target::proxy_server;
constexpr unsigned kMaxRetries = 5;
constexpr int kBacklog = 1024;
constexpr std::size_t kMaxConnections = relay::kWorkerConnections;
// Contexts that wait on the listening socket. Every one of them wakes for
// each new connection, so more than two only adds wake-ups; two keep a
// connection from waiting behind a busy thread.
constexpr std::size_t kAcceptingContexts = 2;
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// The connection limit: a channel with one slot per connection; a permit is a
// message in it, given back by taking the message out again.
using PermitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// Tells the main context that an accept loop ended.
using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class Permit {
 public:
  explicit Permit(std::shared_ptr<PermitChannel> channel) : channel_(std::move(channel)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&&) noexcept = default;
  ~Permit() {
    if (channel_) channel_->try_receive([](boost::system::error_code) {});
  }

 private:
  std::shared_ptr<PermitChannel> channel_;
};

// Connections each runtime context serves right now. A context that accepts
// while it serves more than the least busy one hands the connection there, so
// that long-lived connections (bulk downloads) spread over the threads; while
// the contexts are equally busy a connection stays where it was accepted.
class ContextLoads {
 public:
  explicit ContextLoads(std::size_t n) : count_(n), loads_(new std::atomic<std::uint32_t>[n]) {
    for (std::size_t i = 0; i < n; ++i) loads_[i].store(0, std::memory_order_relaxed);
  }
  // The context to serve a connection accepted on `accepted`, counted as busy
  // with it from now on.
  std::size_t place(std::size_t accepted) noexcept {
    std::size_t target = accepted;
    std::uint32_t least = loads_[accepted].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < count_; ++i) {
      const std::uint32_t n = loads_[i].load(std::memory_order_relaxed);
      if (n < least) {
        least = n;
        target = i;
      }
    }
    loads_[target].fetch_add(1, std::memory_order_relaxed);
    return target;
  }
  void done(std::size_t context) noexcept { loads_[context].fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::size_t count_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> loads_;
};

asio::awaitable<void> serve_connection(relay::ConnectionEntry entry, tcp::socket socket, tcp::endpoint peer,
                                       relay::SharedSetup setup, Permit permit, std::shared_ptr<ContextLoads> loads,
                                       std::size_t context) {
  try {
    co_await entry(std::move(socket), peer, std::move(setup));
  } catch (const std::exception& e) {
    LOG_DEBUG(kTarget, "Connection task ended with error: {}", e.what());
  }
  loads->done(context);
  (void)permit;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What an attempt to open the listener failed at.
struct ListenFailure {
  std::string_view call;       // "bind" or "listen", as the warning names it
  std::string_view giving_up;  // "Failed to bind", "Failed to listen on"
  Error error;
};

// One attempt: a close-on-exec socket on 127.0.0.1:port (SO_REUSEADDR),
// bound and listening. A socket that cannot be created at all throws.
std::variant<tcp::acceptor, ListenFailure> try_listen(const asio::any_io_executor& ex, std::uint16_t port) {
  auto acceptor = open_socket<tcp::acceptor>(ex, tcp::v4());
  boost::system::error_code ec;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return ListenFailure{"bind", "Failed to bind", error_from_code(ec)};
  acceptor.listen(kBacklog, ec);
  if (ec) return ListenFailure{"listen", "Failed to listen on", error_from_code(ec)};
  return acceptor;
}

// The listener, after up to five retries of a failed bind or listen (the
// port may still be held by a worker that is ending), 200 ms x the attempt
// number apart.
asio::awaitable<Result<tcp::acceptor>> open_listener(std::uint16_t port, const std::string& address) {
  auto ex = co_await asio::this_coro::executor;
  for (unsigned retries = 0;; ++retries) {
    std::variant<tcp::acceptor, ListenFailure> attempt(std::in_place_index<1>);
    try {
      attempt = try_listen(ex, port);
    } catch (const Error& e) {
      co_return e;
    }
    if (auto* acceptor = std::get_if<tcp::acceptor>(&attempt)) co_return std::move(*acceptor);
    const ListenFailure& failure = std::get<ListenFailure>(attempt);
    if (retries >= kMaxRetries) {
      co_return Error::other(fmt::format("{} {} after 5 attempts: {}", failure.giving_up, address, failure.error.text()));
    }
    const auto wait = std::chrono::milliseconds(200 * (retries + 1));
    LOG_WARN(kTarget, "{}() on {} failed (attempt {}/5): {}, retrying in {}ms", failure.call, address, retries + 1,
             failure.error.text(), wait.count());
    co_await pause(wait);
  }
}

// The shared, read-only part of every connection: upstream, bypass rules and
// blocklist (a block list that cannot be read blocks nothing, an allowlist
// that cannot be read lets nothing through).
relay::SharedSetup connection_setup(const proxy_storage::ProxyConfig& config) {
  auto setup = std::make_shared<relay::ConnectionSetup>();
  if (config.upstream_url != "DIRECT") setup->upstream = config.upstream_url;
  setup->bypass_rules = upstream::compile_bypass_rules(config.bypass_rules);
  setup->blocklist = relay::open_dns_blocklist(config.blocklist_file, config.dns_allowlist_mode);
  return setup;
}

// The watchdog on a thread of its own; it ends the process itself. A worker
// nobody watches would outlive its browser: without the thread the start fails.
Result<void> start_watchdog(const std::string& id) {
  const auto period = watchdog_interval_from_env();
  auto thread = start_named_thread(
      "watchdog", [id, period] { worker_watchdog_loop(id, period, [] { traffic::final_traffic_flush(); }); });
  if (!thread) return Error::other(fmt::format("failed to spawn watchdog thread: {}", thread.error().text()));
  thread->detach();
  return {};
}

// Why this version cannot serve a record, or nullopt. Every file the worker
// names after the record must fit in a file name: the record's own files for
// its id, the statistics files for its profile_id (its id when it has none).
// Such a record comes from an older version or was written by hand.
std::optional<std::string> unservable_record(const proxy_storage::ProxyConfig& config) {
  const std::size_t most_id = proxy_storage::max_record_id_bytes();
  if (config.id.size() > most_id) {
    return fmt::format("Proxy config refused: its id is {} bytes long; at most {} bytes fit in the names of the "
                       "record's files",
                       config.id.size(), most_id);
  }
  const std::string& key = config.profile_id ? *config.profile_id : config.id;
  if (traffic::is_usable_key(key)) return std::nullopt;
  const std::string_view field = config.profile_id ? "profile_id" : "id (it has no profile_id)";
  if (!text::is_single_component(key)) {
    return fmt::format("Proxy config refused: its {} names the statistics files but is not a single file name "
                       "(it holds '/', '\\', ':' or NUL, or is '.' or '..')",
                       field);
  }
  return fmt::format("Proxy config refused: its {} names the statistics files and is {} bytes long; at most {} "
                     "bytes fit in their names",
                     field, key.size(), traffic::max_key_bytes());
}

// An accept failure (descriptors exhausted, for instance) is logged at most
// once per pause, whichever context met it.
void log_accept_error(const boost::system::error_code& ec) {
  static std::atomic<std::int64_t> last_logged{std::numeric_limits<std::int64_t>::min() / 2};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = last_logged.load(std::memory_order_relaxed);
  if (now - last < kAcceptErrorPause.count()) return;
  if (!last_logged.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  LOG_ERROR(kTarget, "Error accepting connection: {}", error_from_code(ec).text());
}

// One context's accept loop over its own descriptor of the shared listening
// socket. A connection is served on the context that accepted it (no hand-
// over to another thread before its first byte) unless that context serves
// more connections than the least busy one (ContextLoads). A permit is
// taken before accepting: at the limit nothing more is accepted and further
// connections wait in the backlog.
asio::awaitable<void> accept_on_context(tcp::acceptor acceptor, relay::ConnectionEntry entry,
                                        relay::SharedSetup setup, std::shared_ptr<PermitChannel> permits,
                                        std::shared_ptr<ContextLoads> loads, std::size_t index) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    co_await permits->async_send(boost::system::error_code{}, asio::use_awaitable);
    Permit permit(permits);
    for (;;) {
      tcp::endpoint peer;
      tcp::socket socket(ex);
      auto [accept_ec] = co_await acceptor.async_accept(socket, peer, asio::as_tuple(asio::use_awaitable));
      if (accept_ec) {
        log_accept_error(accept_ec);
        co_await pause(kAcceptErrorPause);
        continue;
      }
      const std::size_t target = loads->place(index);
      auto& serving = runtime().worker(target);
      if (target != index) {
        // A less busy context takes it over: the descriptor moves there.
        boost::system::error_code ec;
        const int native = socket.release(ec);
        socket = tcp::socket(serving);
        if (!ec) socket.assign(tcp::v4(), native, ec);
        if (ec) {
          if (native >= 0) close_descriptor(native);
          loads->done(target);
          LOG_DEBUG(kTarget, "Could not hand a connection to another thread: {}", error_from_code(ec).text());
          break;
        }
      }
      asio::co_spawn(serving, serve_connection(entry, std::move(socket), peer, setup, std::move(permit), loads, target),
                     asio::detached);
      break;
    }
  }
}

// Accepts for ever on every runtime context, at most kMaxConnections served
// at once. Returns only when an accept loop ended by a failure.
asio::awaitable<void> accept_connections(tcp::acceptor& listener, relay::ConnectionEntry entry,
                                         relay::SharedSetup setup) {
  auto main_ex = co_await asio::this_coro::executor;
  auto permits = std::make_shared<PermitChannel>(main_ex, kMaxConnections);
  auto ended = std::make_shared<EndChannel>(main_ex, runtime().worker_count());
  auto loads = std::make_shared<ContextLoads>(runtime().worker_count());
  // The listening descriptor moves off the main context (which then no
  // longer hears about new connections); each context gets a duplicate.
  const int fd = listener.release();
  std::size_t loops = 0;
  const std::size_t accepting = std::min(runtime().worker_count(), kAcceptingContexts);
  for (std::size_t i = 0; i < accepting; ++i) {
    const int own = i == 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      LOG_DEBUG(kTarget, "No listening descriptor for context {}: {}", i, std::strerror(errno));
      break;
    }
    auto& ctx = runtime().worker(i);
    boost::system::error_code ec;
    tcp::acceptor acceptor(ctx);
    acceptor.assign(tcp::v4(), own, ec);
    if (ec) {
      close_descriptor(own);
      if (i == 0) co_return;
      break;
    }
    asio::co_spawn(ctx, accept_on_context(std::move(acceptor), entry, setup, permits, loads, i),
                   [ended](const std::exception_ptr& failure) {
                     if (failure) LOG_ERROR(kTarget, "Accept loop failed: {}", failure_error(failure).text());
                     ended->try_send(boost::system::error_code{});
                   });
    ++loops;
  }
  if (loops == 0) co_return;
  co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::string optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + text::debug_quoted(*value) + ")" : "None";
}

std::string optional_number(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

asio::awaitable<Error> run_proxy_worker(proxy_storage::ProxyConfig given, WorkerEntries entries) {
  const std::string id = given.id;
  LOG_INFO(kTarget, "Proxy worker starting, looking for config id: {}", id);
  auto loaded = proxy_storage::load_proxy_config(id);
  if (!loaded) {
    LOG_ERROR(kTarget, "Config not found for id: {}", id);
    co_return Error::other("Config not found");
  }
  const proxy_storage::ProxyConfig config = std::move(*loaded);
  if (log::enabled(log::Level::Info, kTarget)) {
    LOG_INFO(kTarget, "Found config: id={}, port={}, upstream={}, profile_id={}", config.id,
             optional_number(config.local_port), relay::redact_url_for_log(config.upstream_url),
             optional_text(config.profile_id));
  }
  if (auto refused = unservable_record(config)) co_return Error::other(*refused);
  traffic::init_traffic_stats(config.id, config.profile_id);
  // The tunnels' settings are taken now, so that an ignored value is named
  // at the start rather than at the first tunnel.
  relay::tunnel_settings();

  const std::uint16_t wanted_port = config.local_port.value_or(0);
  const std::string address = fmt::format("127.0.0.1:{}", wanted_port);
  LOG_INFO(kTarget, "Attempting to bind proxy server to {}", address);
  Result<tcp::acceptor> listener = co_await open_listener(wanted_port, address);
  if (!listener) co_return listener.error();
  tcp::acceptor& acceptor = listener.value();
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return error_from_code(ec);
  const std::uint16_t port = local.port();
  LOG_INFO(kTarget, "Successfully bound to port {}", port);

  // Every thread the start needs runs before the address is published: a
  // worker that cannot have one fails its start with the reason, instead of
  // waiting for it for ever or ending after it was taken for ready. The
  // records thread writes the address; the statistics thread writes the
  // first session snapshot as soon as the statistics tasks start.
  auto records_thread = proxy_storage::reserve_records_thread();
  if (!records_thread) co_return records_thread.error();
  auto statistics_thread = traffic::reserve_persistence_thread();
  if (!statistics_thread) co_return statistics_thread.error();
  if (auto watched = start_watchdog(config.id); !watched) co_return watched.error();
  // The connections' set-up (an allowlist that cannot be read starts its
  // retry thread) comes before the adapter snapshot, whose thread ends by
  // itself: the threads the start holds at once come in a fixed order.
  relay::SharedSetup setup = connection_setup(config);
  if (auto warming = direct_exit::warm_physical_adapter_snapshot(); !warming) co_return warming.error();

  const bool is_socks5 = text::to_lower_unicode(config.local_protocol.value_or("http")) == "socks5";
  const std::string local_url = fmt::format("{}://127.0.0.1:{}", is_socks5 ? "socks5" : "http", port);
  // Only this worker's own fields change: the pid and the browser claim that
  // others wrote into the record stay as they are.
  // The record lock may be held by another process for a while: wait for it
  // on the records thread, not on this event loop.
  Result<void> published = co_await proxy_storage::on_records_thread([&] {
    return proxy_storage::patch_proxy_config(config.id, [&](proxy_storage::ProxyConfig& stored) {
      stored.local_port = port;
      stored.local_url = local_url;
    });
  });
  if (!published) {
    LOG_ERROR(kTarget, "Failed to update proxy config: {}", published.error().text());
    co_return Error::other("Failed to update proxy config");
  }

  LOG_INFO(kTarget, "Proxy server listening on 127.0.0.1:{} (ready to accept connections)", port);
  LOG_INFO(kTarget, "Proxy server entering accept loop - process should stay alive");
  traffic::start_traffic_tasks();
  // From here on the threads come and go with their work.
  records_thread.value().end();
  statistics_thread.value().end();

  relay::ConnectionEntry entry = is_socks5 && entries.socks5 != nullptr ? entries.socks5 : entries.http;
  co_await accept_connections(acceptor, entry, std::move(setup));
  co_return Error::other("the accept loop ended");
}

}  // namespace pelko::proxy_server
