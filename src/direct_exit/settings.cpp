#include "direct_exit/settings.hpp"

#include <atomic>
#include <cstdlib>

#include "common/log.hpp"
#include "common/snapshot.hpp"
#include "common/text.hpp"
#include "direct_exit/addresses.hpp"

namespace pelko::direct_exit {
namespace {

std::vector<ServerAddr> parse_server_list(std::string_view variable, std::string_view value,
                                          std::uint16_t default_port) {
  std::vector<ServerAddr> out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    auto item = text::trim(value.substr(pos, comma - pos));
    if (!item.empty()) {
      if (auto addr = parse_server_addr(item, default_port)) {
        out.push_back(*addr);
      } else {
        LOG_WARN(log::target::direct_exit, "ignoring invalid address {:?} in {}", std::string(item), variable);
      }
    }
    pos = comma + 1;
  }
  return out;
}

Snapshot<DirectExitSettings>& settings_snapshot() {
  static Snapshot<DirectExitSettings> snapshot(
      [] { return settings_from_env([](const char* name) -> const char* { return std::getenv(name); }); });
  return snapshot;
}

std::atomic<std::int64_t> g_clock_offset_ns{0};
std::atomic<std::int64_t> g_frozen_at_ns{0};

}  // namespace

DirectExitSettings default_settings() {
  DirectExitSettings s;
  // Three public recursive resolvers of different operators.
  s.dns_servers = {{{1, 1, 1, 1}, 53}, {{8, 8, 8, 8}, 53}, {{9, 9, 9, 9}, 53}};
  // One public DNS-over-HTTPS service and its two addresses.
  s.doh_servers = {{{1, 1, 1, 1}, 443}, {{1, 0, 0, 1}, 443}};
  s.doh_server_name = "cloudflare-dns.com";
  return s;
}

std::optional<ServerAddr> parse_server_addr(std::string_view text, std::uint16_t default_port) {
  std::uint16_t port = default_port;
  auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    auto digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(value);
    text = text.substr(0, colon);
  }
  auto ip = parse_ipv4_literal(text);
  if (!ip) return std::nullopt;
  return ServerAddr{*ip, port};
}

DirectExitSettings settings_from_env(const std::function<const char*(const char*)>& getenv) {
  DirectExitSettings s = default_settings();
  if (const char* v = getenv("PELKO_PROXY_DNS_SERVERS")) {
    s.dns_servers = parse_server_list("PELKO_PROXY_DNS_SERVERS", v, 53);
  }
  if (const char* v = getenv("PELKO_PROXY_DOH_SERVERS")) {
    s.doh_servers = parse_server_list("PELKO_PROXY_DOH_SERVERS", v, 443);
  }
  if (const char* v = getenv("PELKO_PROXY_DOH_SERVER_NAME")) {
    auto name = text::trim(v);
    if (!name.empty()) s.doh_server_name = std::string(name);
  }
  if (const char* v = getenv("PELKO_PROXY_CA_FILE")) s.ca_file = std::string(text::trim(v));
  if (const char* v = getenv("PELKO_PROXY_SYSTEM_RESOLVER")) {
    s.system_resolver = !text::iequals_ascii(text::trim(v), "off");
  }
  if (const char* v = getenv("PELKO_PROXY_ADAPTER")) {
    auto name = text::trim(v);
    if (!name.empty()) s.adapter = std::string(name);
  }
  return s;
}

std::shared_ptr<const DirectExitSettings> settings() { return settings_snapshot().get(); }

void set_settings_for_tests(DirectExitSettings s) { settings_snapshot().set(std::move(s)); }

TimePoint now() noexcept {
  const std::int64_t frozen = g_frozen_at_ns.load(std::memory_order_relaxed);
  const auto base = frozen != 0 ? TimePoint(std::chrono::nanoseconds(frozen)) : std::chrono::steady_clock::now();
  return base + std::chrono::nanoseconds(g_clock_offset_ns.load(std::memory_order_relaxed));
}

void freeze_clock_for_tests() noexcept {
  const auto at = std::chrono::steady_clock::now().time_since_epoch();
  g_frozen_at_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at).count(), std::memory_order_relaxed);
}

void advance_clock_for_tests(std::chrono::nanoseconds by) noexcept {
  g_clock_offset_ns.fetch_add(by.count(), std::memory_order_relaxed);
}

}  // namespace pelko::direct_exit
