// `vpn-worker start --id <id> --port <port> [--config-path <file>]`: finds the
// worker's record, reads and checks its WireGuard file and serves the tunnel
// as a SOCKS5 proxy on 127.0.0.1 until the process is ended.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/half_close.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "proxy_storage/cache_dir.hpp"
#include "proxy_storage/vpn_worker_config.hpp"
#include "vpn/vpn_socks_server.hpp"
#include "vpn/wireguard_config.hpp"

namespace pelko::app {

namespace {

constexpr int kRecordTries = 50;
constexpr std::size_t kMaxFileSize = 1 << 20;

// A whole small regular file as UTF-8 text (a FIFO or device is refused
// rather than read).
Result<std::string> read_text_file(const std::string& path) {
  auto text = fsx::read_regular_file(path, kMaxFileSize);
  if (!text) return text.error();
  if (!text::is_valid_utf8(text.value())) return Error::other("stream did not contain valid UTF-8");
  return std::move(text.value());
}

}  // namespace

int run_vpn_worker(const std::string& id, std::uint16_t port, const std::optional<std::string>& config_path) {
  const auto tgt = log::target::app;
  set_process_priority();
  LOG_INFO(tgt, "VPN worker starting, config id: {}", id);
  LOG_INFO(tgt, "Process PID: {}", ::getpid());

  std::optional<proxy_storage::VpnWorkerConfig> record;
  if (config_path) {
    LOG_INFO(tgt, "Loading VPN worker config from: {}", *config_path);
    auto text = read_text_file(*config_path);
    if (!text.ok()) {
      LOG_ERROR(tgt, "Failed to read VPN worker config from {}: {}", *config_path, text.error().text());
      return 1;
    }
    auto parsed = proxy_storage::deserialize_vpn_worker_config(text.value());
    if (!parsed.ok()) {
      LOG_ERROR(tgt, "Failed to parse VPN worker config from {}: {}", *config_path, parsed.error().text());
      return 1;
    }
    record = std::move(parsed).value();
  } else {
    const auto dir = proxy_storage::proxy_workers_dir();
    LOG_INFO(tgt, "Looking for VPN worker config in: {}", dir.string());
    const auto path = proxy_storage::vpn_worker_config_path(id);
    if (!path) {
      LOG_ERROR(tgt, "Invalid VPN worker id {}: not a single file name", text::debug_quoted(id));
      return 1;
    }
    // A missing record may still be on its way; one that is there but does
    // not read as a record fails once it has failed twice, 100 ms apart,
    // with the reader's reason.
    int unreadable = 0;
    for (int attempt = 1;; ++attempt) {
      auto read = proxy_storage::read_vpn_worker_config_file(*path);
      if (read) {
        record = std::move(read).value();
        break;
      }
      const Error& e = read.error();
      const bool missing = e.kind() == ErrorKind::Os && e.os_code() == ENOENT;
      if (!missing && ++unreadable >= 2) {
        LOG_ERROR(tgt, "Failed to read VPN worker config {}: {}", path->string(), e.text());
        return 1;
      }
      if (attempt == kRecordTries) {
        LOG_ERROR(tgt, "VPN worker configuration {} not found after {} attempts in {}", id, kRecordTries, dir.string());
        return 1;
      }
      LOG_INFO(tgt, "VPN worker config {} not found yet, retrying ({}/{})...", id, attempt, kRecordTries);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  LOG_INFO(tgt, "Found VPN worker config: id={}, vpn_type={}, vpn_id={}", record->id, record->vpn_type,
           record->vpn_id);

  auto wireguard_text = read_text_file(record->config_file_path);
  if (!wireguard_text.ok()) {
    LOG_ERROR(tgt, "Failed to read VPN config file {}: {}", record->config_file_path, wireguard_text.error().text());
    return 1;
  }
  if (record->vpn_type != "wireguard") {
    LOG_ERROR(tgt, "Unknown VPN type: {}", record->vpn_type);
    return 1;
  }
  auto wireguard = vpn::parse_wireguard_config(wireguard_text.value());
  // The file holds private keys: drop the text as soon as it is parsed.
  std::fill(wireguard_text.value().begin(), wireguard_text.value().end(), '\0');
  if (!wireguard.ok()) {
    LOG_ERROR(tgt, "Failed to parse WireGuard config: {}", wireguard.error().display());
    return 1;
  }
  vpn::VpnServerSettings settings;
  settings.loop.half_closed_idle = half_closed_idle_setting(tgt);
  const vpn::VpnError failure = vpn::run_vpn_socks5_server(wireguard.value(), port, id, config_path, settings);
  LOG_ERROR(tgt, "VPN worker failed: {}", failure.display());
  return 1;
}

}  // namespace pelko::app
