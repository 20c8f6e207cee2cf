#include "proxy_server/run_loop.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "proxy_server/log_gate.hpp"
#include "proxy_server/watchdog.hpp"
#include "traffic/persist.hpp"
#include "traffic/traffic_tasks.hpp"
#include "traffic/traffic_tracker.hpp"

namespace pelko::proxy_server {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const auto kTarget = log::target::proxy_server;
constexpr unsigned kMaxRetries = 5;
constexpr int kBacklog = 1024;
constexpr std::size_t kMaxConnections = 512;

// The connection limit: a channel with one slot per connection; a permit is a
// message in it, given back by taking the message out again.
using PermitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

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

asio::awaitable<void> serve_connection(ConnectionEntry entry, tcp::socket socket, tcp::endpoint peer,
                                       SharedSetup setup, Permit permit) {
  try {
    co_await entry(std::move(socket), peer, std::move(setup));
  } catch (const std::exception& e) {
    LOG_DEBUG(kTarget, "Connection task ended with error: {}", e.what());
  }
  (void)permit;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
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
             optional_number(config.local_port),
             redact_url_for_log(config.upstream_url), optional_text(config.profile_id));
  }
  traffic::init_traffic_stats(config.id, config.profile_id);

  const std::uint16_t wanted_port = config.local_port.value_or(0);
  const std::string address = fmt::format("127.0.0.1:{}", wanted_port);
  LOG_INFO(kTarget, "Attempting to bind proxy server to {}", address);

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  unsigned retries = 0;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return Error::os(errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(wanted_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      Error e = Error::os(errno);
      ::close(fd);
      if (retries >= kMaxRetries) co_return Error::other(fmt::format("Failed to bind {} after 5 attempts: {}", address, e.text()));
      ++retries;
      auto wait = std::chrono::milliseconds(200 * retries);
      LOG_WARN(kTarget, "bind() on {} failed (attempt {}/5): {}, retrying in {}ms", address, retries, e.text(),
               wait.count());
      co_await pause(wait);
      continue;
    }
    boost::system::error_code ec;
    if (::listen(fd, kBacklog) != 0) {
      ec.assign(errno, boost::system::system_category());
      ::close(fd);
    } else {
      acceptor.assign(tcp::v4(), fd, ec);
      if (ec) ::close(fd);
    }
    if (ec) {
      Error e = Error::os(ec.value());
      if (retries >= kMaxRetries) co_return Error::other(fmt::format("Failed to listen on {} after 5 attempts: {}", address, e.text()));
      ++retries;
      auto wait = std::chrono::milliseconds(200 * retries);
      LOG_WARN(kTarget, "listen() on {} failed (attempt {}/5): {}, retrying in {}ms", address, retries, e.text(),
               wait.count());
      co_await pause(wait);
      continue;
    }
    break;
  }
  boost::system::error_code ec;
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return Error::os(ec.value());
  const std::uint16_t port = local.port();
  LOG_INFO(kTarget, "Successfully bound to port {}", port);

  const bool is_socks5 = text::to_lower_unicode(config.local_protocol.value_or("http")) == "socks5";
  const std::string local_url = fmt::format("{}://127.0.0.1:{}", is_socks5 ? "socks5" : "http", port);
  // Only this worker's own fields change: the pid and the browser claim that
  // others wrote into the record stay as they are.
  bool published = proxy_storage::patch_proxy_config(config.id, [&](proxy_storage::ProxyConfig& stored) {
    stored.local_port = port;
    stored.local_url = local_url;
  });
  if (!published) {
    LOG_ERROR(kTarget, "Failed to update proxy config");
    co_return Error::other("Failed to update proxy config");
  }

  auto setup = std::make_shared<ConnectionSetup>();
  if (config.upstream_url != "DIRECT") setup->upstream = config.upstream_url;

  LOG_INFO(kTarget, "Proxy server listening on 127.0.0.1:{} (ready to accept connections)", port);
  LOG_INFO(kTarget, "Proxy server entering accept loop - process should stay alive");

  traffic::start_traffic_tasks();

  const auto period = watchdog_interval_from_env();
  try {
    std::thread([id = config.id, period] {
      try {
        worker_watchdog_loop(id, period, [] { traffic::final_traffic_flush(); });
      } catch (const std::exception& e) {
        LOG_ERROR(kTarget, "Watchdog failed: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    panic_formatted(fmt::format("failed to spawn watchdog thread: {}", e.what()));
  }

  setup->bypass_rules = upstream::compile_bypass_rules(config.bypass_rules);
  if (!config.blocklist_file) {
    setup->blocklist = empty_dns_blocklist();
  } else {
    auto loaded_list = load_dns_blocklist(*config.blocklist_file, config.dns_allowlist_mode);
    if (loaded_list) {
      setup->blocklist = loaded_list.value();
    } else {
      LOG_ERROR(kTarget, "[blocklist] Failed to load from {}: {}", *config.blocklist_file, loaded_list.error().text());
      setup->blocklist = empty_dns_blocklist();
    }
  }
  SharedSetup shared = std::move(setup);
  ConnectionEntry entry = is_socks5 && entries.socks5 != nullptr ? entries.socks5 : entries.http;

  auto permits = std::make_shared<PermitChannel>(executor, kMaxConnections);
  for (;;) {
    auto& ctx = runtime().next_context();
    tcp::endpoint peer;
    tcp::socket socket(ctx);
    auto [accept_ec] = co_await acceptor.async_accept(socket, peer, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      LOG_ERROR(kTarget, "Error accepting connection: {}", Error::os(accept_ec.value()).text());
      co_await pause(std::chrono::milliseconds(100));
      continue;
    }
    // Hold the connection until a permit is free; nothing else is accepted meanwhile.
    co_await permits->async_send(boost::system::error_code{}, asio::use_awaitable);
    Permit permit(permits);
    asio::co_spawn(ctx, serve_connection(entry, std::move(socket), peer, shared, std::move(permit)), asio::detached);
  }
}

}  // namespace pelko::proxy_server
