/*
 * Reads, writes and patches VPN worker records. The field table drives reading: four required
 * strings and three optional values. Its size is also the minimum array length, so the array form
 * needs all seven values. to_json writes the same seven keys in the same order, so a saved file
 * reads back in either form. Writes run create folder, serialize, lock, then atomic replace;
 * patches take the lock before re-reading, so concurrent patches of one folder do not lose each
 * other's changes.
 */
#include "proxy_storage/vpn_worker_config.hpp"

#include <array>

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "proxy_storage/cache_dir.hpp"
#include "proxy_storage/record_io.hpp"

namespace pelko::proxy_storage {
namespace {

using detail::Json;

// The table order is the array form's position order and matches the key order in to_json.
const std::array<RecordField<VpnWorkerConfig>, 7>& vpn_fields() {
  static const std::array<RecordField<VpnWorkerConfig>, 7> fields = {
      record_field("id", &VpnWorkerConfig::id, true),
      record_field("vpn_id", &VpnWorkerConfig::vpn_id, true),
      record_field("vpn_type", &VpnWorkerConfig::vpn_type, true),
      record_field("config_file_path", &VpnWorkerConfig::config_file_path, true),
      record_field("local_port", &VpnWorkerConfig::local_port),
      record_field("local_url", &VpnWorkerConfig::local_url),
      record_field("pid", &VpnWorkerConfig::pid),
  };
  return fields;
}

Json to_json(const VpnWorkerConfig& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["vpn_id"] = c.vpn_id;
  j["vpn_type"] = c.vpn_type;
  j["config_file_path"] = c.config_file_path;
  j["local_port"] = optional_json(c.local_port);
  j["local_url"] = optional_json(c.local_url);
  j["pid"] = optional_json(c.pid);
  return j;
}

Result<void> create_parent(const std::filesystem::path& path) {
  // A bare file name has no folder to create.
  if (!path.has_parent_path()) return {};
  return fsx::create_private_dirs(path.parent_path());
}

// The records lock of the folder that holds `path`.
Result<platform::FileLock> lock_for(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  // For a bare file name such as "rec.json" the parent is empty, so the lock is taken in the
  // current folder.
  return lock_records(dir.empty() ? std::filesystem::path(".") : dir);
}

}  // namespace

std::optional<std::filesystem::path> vpn_worker_config_path(std::string_view id) {
  // Ids with '/', '\\', ':' or NUL, or equal to "." or "..", are rejected, so the path always
  // stays inside proxy_workers.
  if (!text::is_single_component(id)) return std::nullopt;
  return proxy_workers_dir() / ("vpn_worker_" + std::string(id) + ".json");
}

Result<VpnWorkerConfig> deserialize_vpn_worker_config(std::string_view text) {
  // Passing the field count as the minimum means an array must hold exactly 7 values: fewer gives
  // "invalid length", more gives "trailing characters".
  return detail::read_record<VpnWorkerConfig>(text, "VpnWorkerConfig", vpn_fields(), vpn_fields().size());
}

Result<std::string> write_vpn_worker_config_pretty(const VpnWorkerConfig& config) {
  return detail::dump_pretty(to_json(config));
}

Result<VpnWorkerConfig> read_vpn_worker_config_file(const std::filesystem::path& path) {
  auto text = read_record_file(path);
  if (!text) return text.error();
  return deserialize_vpn_worker_config(*text);
}

std::optional<VpnWorkerConfig> load_vpn_worker_config(std::string_view id) {
  auto path = vpn_worker_config_path(id);
  if (!path) return std::nullopt;
  auto config = read_vpn_worker_config_file(*path);
  // Read errors and parse errors alike become nullopt.
  if (!config) return std::nullopt;
  return std::move(config).value();
}

Result<void> write_vpn_worker_config_file(const VpnWorkerConfig& config, const std::filesystem::path& path) {
  if (auto made = create_parent(path); !made) return made.error();
  // Serializing before locking keeps the lock held only for the write, and a text that is not
  // UTF-8 fails before anything on disk changes.
  auto text = write_vpn_worker_config_pretty(config);
  if (!text) return text.error();
  auto lock = lock_for(path);
  if (!lock) return lock.error();
  return fsx::write_file_atomic(path, *text);
}

Result<void> save_vpn_worker_config(const VpnWorkerConfig& config) {
  auto path = vpn_worker_config_path(config.id);
  if (!path) return Error(ErrorKind::InvalidInput, "invalid VPN worker id: not a single file name component");
  if (auto made = fsx::create_private_dirs(path->parent_path()); !made) return made.error();
  return write_vpn_worker_config_file(config, *path);
}

bool patch_vpn_worker_config_file(const std::filesystem::path& path,
                                  const std::function<void(VpnWorkerConfig&)>& change) {
  // A missing file returns false before locking, so a patch never creates a record. A file removed
  // after this check fails the re-read below instead.
  if (!detail::path_exists(path)) return false;
  auto lock = lock_for(path);
  if (!lock) return false;
  auto current = read_vpn_worker_config_file(path);
  if (!current) return false;
  VpnWorkerConfig config = std::move(current).value();
  const std::string stored_id = config.id;
  change(config);
  // Restores the stored id, undoing any change `change` made to it.
  config.id = stored_id;
  auto text = write_vpn_worker_config_pretty(config);
  if (!text) return false;
  return fsx::write_file_atomic(path, *text).ok();
}

bool patch_vpn_worker_config(std::string_view id, const std::function<void(VpnWorkerConfig&)>& change) {
  auto path = vpn_worker_config_path(id);
  if (!path) return false;
  return patch_vpn_worker_config_file(*path, change);
}

}  // namespace pelko::proxy_storage
