#pragma once
// Settings of the direct exit: the resolvers it asks, the DNS-over-HTTPS
// service, the adapter override and the deadlines. Read once per process from
// the environment; tests replace them (and move the clock) in-process.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::direct_exit {

using Ipv4 = std::array<std::uint8_t, 4>;

struct ServerAddr {
  Ipv4 ip{};
  std::uint16_t port = 0;
  bool operator==(const ServerAddr&) const = default;
};

struct Timeouts {
  std::chrono::milliseconds connect_total{10'000};   // a whole DIRECT connect, resolution included
  std::chrono::milliseconds connect_attempt{5'000};  // one pinned connect attempt
  std::chrono::milliseconds udp_dns{2'000};          // one UDP resolver, counted from the send
  std::chrono::milliseconds doh{4'000};              // one DNS-over-HTTPS exchange
};

struct DirectExitSettings {
  std::vector<ServerAddr> dns_servers;   // UDP resolvers, asked in order
  std::vector<ServerAddr> doh_servers;   // DNS-over-HTTPS addresses, tried in order
  std::string doh_server_name;           // TLS name and Host value of the DoH service
  std::string ca_file;                   // extra trust anchor (PEM); empty: system store only
  bool system_resolver = true;           // false: the last resolution step fails at once
  std::optional<std::string> adapter;    // interface used as the physical adapter
  Timeouts timeouts;
};

// The built-in public resolvers and DoH service.
DirectExitSettings default_settings();

// Settings from an environment lookup (nullptr for unset variables):
// PELKO_PROXY_DNS_SERVERS, PELKO_PROXY_DOH_SERVERS ("ip[:port],..."; set but
// empty disables the step; invalid entries are skipped with a warning),
// PELKO_PROXY_DOH_SERVER_NAME, PELKO_PROXY_CA_FILE,
// PELKO_PROXY_SYSTEM_RESOLVER ("off"), PELKO_PROXY_ADAPTER.
DirectExitSettings settings_from_env(const std::function<const char*(const char*)>& getenv);

// The process's settings: from the real environment on first use.
std::shared_ptr<const DirectExitSettings> settings();
// Replaces the process's settings (tests).
void set_settings_for_tests(DirectExitSettings s);

// "a.b.c.d[:port]" with the given default port; nullopt when malformed.
std::optional<ServerAddr> parse_server_addr(std::string_view text, std::uint16_t default_port);

// Monotonic clock of the answer cache, the adapter snapshot and the dial
// back-off: the steady clock plus an offset that only tests move.
using TimePoint = std::chrono::steady_clock::time_point;
TimePoint now() noexcept;
void advance_clock_for_tests(std::chrono::nanoseconds by) noexcept;
// From now on the clock moves only by advance_clock_for_tests (for tests whose
// set-up may take seconds on a loaded machine).
void freeze_clock_for_tests() noexcept;

}  // namespace pelko::direct_exit
