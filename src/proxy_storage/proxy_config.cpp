/*
 * Keeps each proxy worker's config as a JSON file named after its id in the proxy workers folder,
 * and saves, looks up, updates, patches, deletes and lists those files. An id is checked to be a
 * single path component before any path is built from it. Writes replace the file atomically, and
 * all but write_record's own callers take the folder lock from lock_records first. Plain lookups
 * and listings read without the lock. Lookups sort failures into Missing, Invalid and Unavailable,
 * so a caller can tell a removed record from one this process could not read at that moment.
 */
#include "proxy_storage/proxy_config.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "proxy_storage/record_io.hpp"

namespace pelko::proxy_storage {
namespace {

using detail::Json;

const std::array<RecordField<ProxyConfig>, 13>& proxy_fields() {
  // Only id and upstream_url pass true as the third argument. The array's size must match the
  // number of entries, and the table goes with kMinArrayLen to detail::read_record.
  static const std::array<RecordField<ProxyConfig>, 13> fields = {
      record_field("id", &ProxyConfig::id, true),
      record_field("upstream_url", &ProxyConfig::upstream_url, true),
      record_field("local_port", &ProxyConfig::local_port),
      record_field("ignore_proxy_certificate", &ProxyConfig::ignore_proxy_certificate),
      record_field("local_url", &ProxyConfig::local_url),
      record_field("pid", &ProxyConfig::pid),
      record_field("profile_id", &ProxyConfig::profile_id),
      record_field("bypass_rules", &ProxyConfig::bypass_rules),
      record_field("blocklist_file", &ProxyConfig::blocklist_file),
      record_field("dns_allowlist_mode", &ProxyConfig::dns_allowlist_mode),
      record_field("local_protocol", &ProxyConfig::local_protocol),
      record_field("browser_pid", &ProxyConfig::browser_pid),
      record_field("browser_pid_start_time", &ProxyConfig::browser_pid_start_time),
  };
  return fields;
}

// In the array form the first six values must be present.
constexpr std::size_t kMinArrayLen = 6;
// A record's file is its id followed by this.
constexpr std::string_view kRecordSuffix = ".json";

// Every field is written on each save: absent optionals go through optional_json, and bypass_rules
// is always an array, empty when there are no rules.
Json to_json(const ProxyConfig& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["upstream_url"] = c.upstream_url;
  j["local_port"] = optional_json(c.local_port);
  j["ignore_proxy_certificate"] = optional_json(c.ignore_proxy_certificate);
  j["local_url"] = optional_json(c.local_url);
  j["pid"] = optional_json(c.pid);
  j["profile_id"] = optional_json(c.profile_id);
  j["bypass_rules"] = Json::array();
  for (const auto& rule : c.bypass_rules) j["bypass_rules"].push_back(rule);
  j["blocklist_file"] = optional_json(c.blocklist_file);
  j["dns_allowlist_mode"] = c.dns_allowlist_mode;
  j["local_protocol"] = optional_json(c.local_protocol);
  j["browser_pid"] = optional_json(c.browser_pid);
  j["browser_pid_start_time"] = optional_json(c.browser_pid_start_time);
  return j;
}

// The file of a record, or nullopt when the id names no file.
std::optional<std::filesystem::path> record_path(std::string_view id) {
  // Ids that fail is_single_component give nullopt, which callers turn into bad_id or a false
  // result.
  if (!text::is_single_component(id)) return std::nullopt;
  return proxy_workers_dir() / (std::string(id) + std::string(kRecordSuffix));
}

Error bad_id() {
  return Error(ErrorKind::InvalidInput, "invalid proxy id: not a single file name component");
}

// Takes no lock itself; patch_proxy_config calls it while it holds the folder lock.
Result<void> write_record(const std::filesystem::path& path, const ProxyConfig& config) {
  auto text = write_proxy_config_pretty(config);
  if (!text) return text.error();
  return fsx::write_file_atomic(path, *text);
}

std::optional<std::uint64_t> unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives nullopt, which makes generate_proxy_id use 0 and
  // proxy_id_age_secs answer 0.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

std::size_t max_record_id_bytes() noexcept {
  // Leaves room within NAME_MAX for ".json" and for the suffix the atomic writer adds to its
  // temporary file. With NAME_MAX at 255, that is 250 minus kMaxTempSuffixBytes.
  return NAME_MAX - kRecordSuffix.size() - fsx::kMaxTempSuffixBytes;
}

std::string generate_proxy_id() {
  // The result reads like "proxy_100_42": the Unix seconds, which proxy_id_age_secs reads back,
  // then a random number.
  return fmt::format("proxy_{}_{}", unix_now_secs().value_or(0), random_value<std::uint32_t>());
}

std::uint64_t proxy_id_age_secs_at(std::string_view id, std::optional<std::uint64_t> now) {
  if (!now) return 0;
  constexpr std::string_view prefix = "proxy_";
  if (id.size() < prefix.size() || id.substr(0, prefix.size()) != prefix) return 0;
  std::string_view rest = id.substr(prefix.size());
  // Only the digits between "proxy_" and the next underscore count. For example, "proxy_100_7" at
  // now 160 gives 60, while "proxy_x_7", an empty number or an overflowing one gives 0.
  rest = rest.substr(0, rest.find('_'));
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before value * 10 + digit could wrap past UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  // A stamp later than now gives 0 rather than wrapping around.
  return *now > value ? *now - value : 0;
}

std::uint64_t proxy_id_age_secs(std::string_view id) { return proxy_id_age_secs_at(id, unix_now_secs()); }

Result<ProxyConfig> deserialize_proxy_config(std::string_view text) {
  return detail::read_record<ProxyConfig>(text, "ProxyConfig", proxy_fields(), kMinArrayLen);
}

Result<std::string> write_proxy_config_pretty(const ProxyConfig& config) {
  return detail::dump_pretty(to_json(config));
}

std::string write_proxy_config_list(const std::vector<ProxyConfig>& configs) {
  Json list = Json::array();
  for (const auto& c : configs) list.push_back(to_json(c));
  return detail::dump_compact(list);
}

Result<void> save_proxy_config(const ProxyConfig& config) {
  auto path = record_path(config.id);
  if (!path) return bad_id();
  const auto dir = path->parent_path();
  if (auto made = fsx::create_private_dirs(dir); !made) return made.error();
  auto text = write_proxy_config_pretty(config);
  if (!text) return text.error();
  // The folder is created and the text rendered before the lock is taken, so the lock covers only
  // the write.
  auto lock = lock_records(dir);
  if (!lock) return lock.error();
  return fsx::write_file_atomic(*path, *text);
}

ProxyConfigLookup lookup_proxy_config(std::string_view id) {
  auto path = record_path(id);
  if (!path) return {};
  auto text = read_record_file(*path);
  if (!text) {
    const auto& e = text.error();
    // Resource errors become Unavailable and carry the error. ENOENT or ENOTDIR become Missing.
    // Any other read error, and text that does not parse, become Invalid.
    if (e.kind() == ErrorKind::Os && is_local_resource_error(e)) return {RecordState::Unavailable, std::nullopt, e};
    bool missing = e.kind() == ErrorKind::Os && (e.os_code() == ENOENT || e.os_code() == ENOTDIR);
    return {missing ? RecordState::Missing : RecordState::Invalid, std::nullopt, std::nullopt};
  }
  auto config = deserialize_proxy_config(*text);
  if (!config) return {RecordState::Invalid, std::nullopt, std::nullopt};
  return {RecordState::Found, std::move(config).value(), std::nullopt};
}

std::optional<ProxyConfig> load_proxy_config(std::string_view id) { return lookup_proxy_config(id).config; }

bool update_proxy_config(const ProxyConfig& config) {
  auto path = record_path(config.id);
  // Never creates a record. The first check skips rendering and locking when the file is already
  // absent.
  if (!path || !detail::path_exists(*path)) return false;
  auto text = write_proxy_config_pretty(config);
  if (!text) return false;
  auto lock = lock_records(path->parent_path());
  if (!lock) return false;
  // Checked again under the lock: a record deleted meanwhile stays deleted.
  if (!detail::path_exists(*path)) return false;
  return fsx::write_file_atomic(*path, *text).ok();
}

Result<void> patch_proxy_config(std::string_view id, const std::function<void(ProxyConfig&)>& change) {
  auto path = record_path(id);
  if (!path) return bad_id();
  const auto gone = [&] { return Error(ErrorKind::NotFound, fmt::format("the record {} is gone", path->string())); };
  if (!detail::path_exists(*path)) return gone();
  auto lock = lock_records(path->parent_path());
  if (!lock) return lock.error();
  // Read again under the lock, so change sees the record as it is stored now and no write can slip
  // in between.
  auto current = lookup_proxy_config(id);
  if (current.state == RecordState::Missing) return gone();
  if (current.state == RecordState::Unavailable) {
    return current.failure->wrapped(fmt::format("the record {} cannot be read: ", path->string()));
  }
  if (current.state != RecordState::Found) {
    return Error(ErrorKind::InvalidData, fmt::format("the record {} cannot be read", path->string()));
  }
  ProxyConfig config = std::move(*current.config);
  const std::string stored_id = config.id;
  change(config);
  // The stored id is put back after change, so the callback cannot rename the record or write it
  // to another file.
  config.id = stored_id;
  return write_record(*path, config);
}

bool delete_proxy_config(std::string_view id) {
  auto path = record_path(id);
  if (!path || !detail::path_exists(*path)) return false;
  auto lock = lock_records(path->parent_path());
  if (!lock) return false;
  // Answers false for a bad id, a missing file, a failed lock or a failed unlink alike.
  return ::unlink(path->c_str()) == 0;
}

Result<void> remove_proxy_config(std::string_view id) {
  auto path = record_path(id);
  if (!path) return bad_id();
  struct stat st {};
  // lstat is used so that a dangling link is still removed. An absent file is success without
  // locking, and so is one another remover unlinks first (ENOENT).
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return {};
  const auto cannot = [&](const Error& e) { return e.wrapped(fmt::format("cannot remove {}: ", path->string())); };
  auto lock = lock_records(path->parent_path());
  if (!lock) return cannot(lock.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return cannot(Error::os(errno));
  return {};
}

Result<std::vector<ProxyConfig>> read_proxy_configs() {
  std::vector<ProxyConfig> out;
  const auto dir = proxy_workers_dir();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  auto unreadable = [&] {
    return Error::os(ec.value(), fmt::format("cannot read the proxy records folder {}", dir.string()));
  };
  if (ec) {
    if (ec.value() == ENOENT) return out;
    return unreadable();
  }
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // increment reports through ec, so each step has to be checked before the entry is used.
    if (ec) return unreadable();
    const std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    // Only names ending in ".json" with something before the dot are read. "a.json" is read;
    // ".json", "a.txt" and "a" are skipped.
    if (dot == std::string::npos || dot == 0 || name.compare(dot, std::string::npos, ".json") != 0) continue;
    auto text = read_record_file(it->path());
    if (!text) {
      // Short of descriptors or memory, or the disk failing: this process
      // cannot tell what the file holds, and leaving it out would report a
      // worker as gone. Anything else (a folder, a file being replaced, one
      // that is not text) is no record.
      const auto& e = text.error();
      if (is_local_resource_error(e)) {
        return e.wrapped(fmt::format("cannot read the proxy record {}: ", it->path().string()));
      }
      continue;
    }
    // A file that reads but does not parse is left out without an error.
    if (auto config = deserialize_proxy_config(*text)) out.push_back(std::move(config).value());
  }
  return out;
}

std::vector<ProxyConfig> list_proxy_configs() {
  auto configs = read_proxy_configs();
  // Any folder error becomes an empty list here, which looks the same as a folder with no records.
  return configs ? std::move(configs).value() : std::vector<ProxyConfig>{};
}

}  // namespace pelko::proxy_storage
