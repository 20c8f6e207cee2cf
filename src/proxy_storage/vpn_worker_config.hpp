#pragma once
// VPN worker records: vpn_worker_<id>.json in <cache>/proxy_workers, or a
// file named on the command line. Same file rules as the proxy worker
// records (atomic writes, 0600 files in 0700 folders, single-component ids,
// the records lock for patches).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pelko::proxy_storage {

struct VpnWorkerConfig {
  std::string id;
  std::string vpn_id;
  std::string vpn_type;
  std::string config_file_path;
  std::optional<std::uint16_t> local_port;
  std::optional<std::string> local_url;
  std::optional<std::uint32_t> pid;

  bool operator==(const VpnWorkerConfig&) const = default;
};

// <cache>/proxy_workers/vpn_worker_<id>.json; nullopt when the id is not one
// file-name component.
std::optional<std::filesystem::path> vpn_worker_config_path(std::string_view id);

// The record of `id`, or none (missing, unreadable or invalid alike; logs nothing).
std::optional<VpnWorkerConfig> load_vpn_worker_config(std::string_view id);
// Creates proxy_workers when missing and writes vpn_worker_<id>.json.
Result<void> save_vpn_worker_config(const VpnWorkerConfig& config);
// Writes the record to `path`, creating its folder when missing.
Result<void> write_vpn_worker_config_file(const VpnWorkerConfig& config, const std::filesystem::path& path);
// Reads a record file; the error text is the I/O error's or the reader's
// ("missing field `vpn_type` at line 3 column 1", ...).
Result<VpnWorkerConfig> read_vpn_worker_config_file(const std::filesystem::path& path);
// Reads a record from JSON text: an object or an array of exactly 7 values.
Result<VpnWorkerConfig> deserialize_vpn_worker_config(std::string_view text);
// The file form (same layout as proxy worker records).
Result<std::string> write_vpn_worker_config_pretty(const VpnWorkerConfig& config);

// Re-read, change, write back under the records lock of the file's folder
// (<folder>/.records.lock). False when the record is missing or invalid
// (nothing is written) or the write fails; `change` must not alter `id`.
bool patch_vpn_worker_config(std::string_view id, const std::function<void(VpnWorkerConfig&)>& change);
bool patch_vpn_worker_config_file(const std::filesystem::path& path,
                                  const std::function<void(VpnWorkerConfig&)>& change);

}  // namespace pelko::proxy_storage
