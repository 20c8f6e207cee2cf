#pragma once
// Proxy worker records: one JSON file <id>.json per worker in
// <cache>/proxy_workers, shared by `proxy start`, the worker, the host
// application and `proxy stop`/`proxy list`.
//
// Every write replaces the file atomically (temporary file + rename, mode
// 0600, folder 0700). Writers that own only some fields use
// patch_proxy_config(), which re-reads the record under the records lock
// (proxy_workers/.records.lock, flock) and changes only those fields. Deletes
// take the same lock, so a patch or update never brings a deleted record back.
//
// Ids name files only when they are one file-name component (no '/', '\\',
// ':', NUL, not "." or ".."); any other id names no record: loads give none,
// updates, patches and deletes false, saves fail, and nothing on disk is touched.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "proxy_storage/cache_dir.hpp"

namespace pelko::proxy_storage {

struct ProxyConfig {
  std::string id;
  std::string upstream_url;
  std::optional<std::uint16_t> local_port;
  std::optional<bool> ignore_proxy_certificate;
  std::optional<std::string> local_url;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> profile_id;
  std::vector<std::string> bypass_rules;
  std::optional<std::string> blocklist_file;
  bool dns_allowlist_mode = false;
  std::optional<std::string> local_protocol;
  std::optional<std::uint32_t> browser_pid;
  std::optional<std::uint64_t> browser_pid_start_time;

  bool operator==(const ProxyConfig&) const = default;
};

// The longest id, in bytes, whose record can be written: its file
// "<id>.json" and the temporary file that replaces it both fit in one
// file-name component (NAME_MAX, 255 bytes). A longer id's record can be
// read but never updated.
std::size_t max_record_id_bytes() noexcept;

// "proxy_<unix seconds>_<random u32>" (seconds 0 when the clock reads before 1970).
std::string generate_proxy_id();

// Seconds since the time embedded in the id; 0 when the id carries no
// readable time, or the time lies in the future.
std::uint64_t proxy_id_age_secs(std::string_view id);
// The same against a given clock (Unix seconds; nullopt = before 1970).
std::uint64_t proxy_id_age_secs_at(std::string_view id, std::optional<std::uint64_t> now_unix_secs);

// Creates proxy_workers when missing and writes the whole record. The only
// record operation with an error value (its display text is the I/O error's).
Result<void> save_proxy_config(const ProxyConfig& config);

// The record of `id`, or none when it is missing, unreadable (not a regular
// file, larger than 1 MiB, not UTF-8) or not a valid record. Logs nothing.
std::optional<ProxyConfig> load_proxy_config(std::string_view id);

// Like load_proxy_config, but tells a missing file from one that exists and
// cannot be read as a record (not a regular file, too large, not UTF-8, not a
// valid record, or an OS error of its own), and both from a read that this
// process could not make (is_local_resource_error: out of descriptors or
// memory, or the disk failed), which says nothing of the record.
enum class RecordState { Found, Missing, Invalid, Unavailable };
struct ProxyConfigLookup {
  RecordState state = RecordState::Missing;
  std::optional<ProxyConfig> config;  // set when state == Found
  std::optional<Error> failure;       // set when state == Unavailable: the local error
};
ProxyConfigLookup lookup_proxy_config(std::string_view id);

// Replaces the whole record of config.id when its file exists; false when it
// does not (nothing is created) or the write fails.
bool update_proxy_config(const ProxyConfig& config);

// Re-reads the record of `id` under the records lock, lets `change` edit it,
// and writes it back. An error says why when the record is missing or
// invalid (nothing is written), the lock cannot be had or the write fails.
// `change` must not alter `id`; an id change is ignored. `change` runs with
// the lock held: keep it short, no record calls.
Result<void> patch_proxy_config(std::string_view id, const std::function<void(ProxyConfig&)>& change);

// Removes the record's file; true when it existed and was removed.
bool delete_proxy_config(std::string_view id);

// Removes the record's file under the records lock: done when the file is
// gone, also when it was gone before. An error says why it remains, with the
// file's path ("cannot remove <path>: Timed out waiting for the records lock").
Result<void> remove_proxy_config(std::string_view id);

// Every readable record in proxy_workers (files named *.json, not starting
// with '.'), in directory order; unreadable and invalid files are skipped.
// A missing folder holds no records; one that cannot be listed fails, with
// the folder's path and the OS error in the text, and so does a file this
// process cannot read for a cause of its own (is_local_resource_error:
// "cannot read the proxy record <path>: Too many open files (os error 24)").
Result<std::vector<ProxyConfig>> read_proxy_configs();
// The same with a folder that cannot be listed read as empty.
std::vector<ProxyConfig> list_proxy_configs();

// Reads a record from JSON text: an object (keys in any order, unknown keys
// skipped, a known key twice is an error, `id` and `upstream_url` required)
// or an array of 6 to 13 values in field order.
Result<ProxyConfig> deserialize_proxy_config(std::string_view text);

// The file form: indented by two blanks, all 13 keys in field order, no final newline.
Result<std::string> write_proxy_config_pretty(const ProxyConfig& config);
// The list form: one compact array of records ("[]" when empty).
std::string write_proxy_config_list(const std::vector<ProxyConfig>& configs);

}  // namespace pelko::proxy_storage
