#pragma once
// The record of one Xray worker and its companion files in
// <cache>/proxy_workers: the runtime configuration Xray-core runs from, the
// log the caller may keep beside it, and the stop marker that a stopped
// worker leaves behind, which refuses every later write of that worker's
// files. Every write replaces its target atomically (a temporary file
// ".xray-state-XXXXXX" beside it, mode 0600, flushed, renamed over it).
// Everything here blocks the calling thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/file_lock.hpp"

namespace pelko::xray {

struct XrayWorkerConfig {
  std::string id;
  std::optional<std::string> profile_id;
  std::string vless_uri;
  std::uint16_t local_port = 0;
  std::string username;
  std::string password;
  std::uint64_t created_at = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> pid_start_time;
  std::optional<std::uint32_t> xray_pid;
  std::optional<std::uint64_t> xray_pid_start_time;
  bool ready = false;
  std::optional<std::uint32_t> browser_pid;
  std::optional<std::uint64_t> browser_pid_start_time;

  bool operator==(const XrayWorkerConfig&) const = default;
};

// How a refused write for a worker whose stop marker exists begins; the
// text goes on ": its id <id> is refused from now on (the stop marker <path>
// stays); start the new worker under a new id".
inline constexpr std::string_view kXrayWorkerStopped = "Xray worker has stopped";

// <cache>/proxy_workers, created with its missing parents (folders 0700).
Result<std::filesystem::path> ensure_proxy_workers_dir();

// The longest id, in bytes, that every file name a worker makes for its id
// (record, runtime configuration, log, lock, stop marker) fits in as one
// file-name component (NAME_MAX, 255 bytes): 235, which the stop marker's
// "xray_worker_<id>.stopped" sets.
std::size_t max_xray_worker_id_bytes() noexcept;
// Refuses an id that cannot name a worker's files: "invalid Xray worker id"
// for one that is not one file-name component, "the Xray worker id is <n>
// bytes long; the worker's file names allow 235 at most" for one too long.
Result<void> check_xray_worker_id(std::string_view id);

// The files of a worker by id, in <cache>/proxy_workers. Forming a path
// touches nothing; the operations below refuse the ids that
// check_xray_worker_id refuses.
std::filesystem::path xray_worker_config_path(std::string_view id);
std::filesystem::path xray_runtime_config_path(std::string_view id);
std::filesystem::path xray_worker_log_path(std::string_view id);
std::filesystem::path xray_stop_marker_path(std::string_view id);

// True when the stop marker of `id` exists.
bool xray_worker_stopped(std::string_view id);

// Replaces the file at `path` with `bytes` in one step (mode 0600); on any
// failure the target is left as it was and no temporary file remains.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The record in `text`: one JSON object (white space around it allowed, no
// byte-order mark); unknown keys ignored; a duplicate key, a missing
// required key (id, vless_uri, local_port, username, password), a value of
// the wrong type or range, or an id that is not one file-name component
// refuses it.
std::optional<XrayWorkerConfig> parse_xray_worker_config(std::string_view text);
// The file form: indented JSON with all fourteen keys in declared order,
// absent values as null, no final line break.
std::string serialize_xray_worker_config(const XrayWorkerConfig& record);

// The record at `path` (a regular file of at most 1 MiB), or none: missing,
// unreadable and invalid alike. Transient read failures are retried (26
// reads, 10 ms apart).
std::optional<XrayWorkerConfig> load_xray_worker_config(const std::filesystem::path& path);
// The same with the reason when there is no record: "cannot read the Xray
// worker record <path>: <OS error>" or "the Xray worker record <path> is not
// valid".
Result<XrayWorkerConfig> read_xray_worker_config(const std::filesystem::path& path);

// One look of a running worker's supervision at its record and the browser
// it names. A look this process could not make (short of descriptors or
// memory: is_local_resource_error) tells nothing of either, and
// `unreadable` holds why.
struct XrayRecordLook {
  bool present = false;       // the record is there and valid
  bool browser_gone = false;  // it names a browser that is no longer there
  std::uint32_t browser_pid = 0;
  std::optional<Error> unreadable;
};
// A browser pid without a start time counts as gone.
XrayRecordLook look_at_xray_worker_record(const std::filesystem::path& path);

// The lock a running worker holds on its id (xray_worker_<id>.lock in
// proxy_workers, which holds that worker's pid) for as long as it runs, so
// that one id has one worker whatever path its record was given at. Taken
// now or refused with "Xray worker already runs as process <pid>".
Result<platform::FileLock> hold_xray_worker_id(std::string_view id);

// Writes the whole record to `path`. Refused with "Xray worker has stopped:
// ..." (above) when the record's stop marker exists before the write, and the file is
// removed again when the marker appeared meanwhile.
Result<void> save_xray_worker_config(const XrayWorkerConfig& record, const std::filesystem::path& path);

// The running worker's own save: under the records lock of the file's folder
// the stored record is read again and only the fields the worker owns (pid,
// pid_start_time, xray_pid, xray_pid_start_time, ready) are taken from
// `record`, so that what the caller wrote meanwhile (browser_pid, ...) stays.
// A record file that is gone is not written again: the save fails with the
// OS error. A stored file that is unreadable, invalid or of another id is
// replaced by `record` whole. Same stop-marker rules as the plain save.
Result<void> save_xray_worker_state(const XrayWorkerConfig& record, const std::filesystem::path& path);

// True when `pid` names a live process other than this one, started at
// `start_time`, that runs this program's "xray-worker start". The command
// line, not the executable file, decides, so that a worker started before
// the program was updated still counts.
bool is_running_xray_worker(std::uint32_t pid, std::uint64_t start_time);

// The running worker's first save, which claims the record: as
// save_xray_worker_state, but when the stored record (same id) names another
// worker that still runs, nothing is written and the save fails with
// "Xray worker already runs as process <pid>".
Result<void> claim_xray_worker_record(const XrayWorkerConfig& record, const std::filesystem::path& path);

// Writes Xray-core's configuration (already serialised) to
// xray_runtime_config_path(id), with the stop-marker rules of the saves.
Result<void> write_xray_runtime_config(std::string_view id, std::string_view bytes);

// Leaves the stop marker and removes the record at its standard place, the
// runtime configuration and the log (failed removals are ignored). A marker
// that cannot be left fails the call, "cannot leave the stop marker <path>:
// <reason>", once the files are removed all the same: the id is then not
// refused from then on, and the caller must say so.
Result<void> delete_xray_worker(std::string_view id);
// Removes the same files without leaving the stop marker: for a start that
// never got ready, so that the id may be started again.
void remove_xray_worker_files(std::string_view id);
// Removes the runtime configuration alone (it holds the inbound's password
// and the share link): for a start that failed before Xray-core was ready
// but leaves the record.
void remove_xray_runtime_config(std::string_view id);

}  // namespace pelko::xray
