/*
 * Keeps each Xray worker's files in the proxy workers directory, all named from the worker id: its
 * JSON record, runtime configuration, log, lock file and stop marker. Records are read with
 * retries on short-lived busy errors and written by atomic replace in mode 0600. Each record save
 * and runtime write goes through the stop-marker check, so once delete_xray_worker leaves the
 * marker, no later such write for that id survives. The worker's own saves merge into the stored
 * record under the records lock. hold_xray_worker_id keeps a second worker with the same id from
 * starting.
 */
#include "xray/worker_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/file_read.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/process_info.hpp"
#include "proxy_storage/cache_dir.hpp"
#include "proxy_storage/records.hpp"

namespace pelko::xray {
namespace {

using Json = json::ordered;

// Failures that another process causes for a moment (a file it holds busy):
// worth another try.
bool is_transient(const Error& e) {
  // Only OS errors EBUSY and EAGAIN count; a missing file or any other error is returned at once.
  return e.kind() == ErrorKind::Os && (e.os_code() == EBUSY || e.os_code() == EAGAIN);
}

// Temporary files of the atomic replace are named so, plus six random letters and digits.
constexpr std::string_view kTempPrefix = ".xray-state-";

// 26 tries with 10 ms pauses between them: at most 25 pauses, about a quarter second of waiting,
// before the last error is returned.
constexpr int kMaxTries = 26;
constexpr auto kRetryPause = std::chrono::milliseconds(10);

// The name of one of a worker's files: prefix, id, suffix.
struct NameTemplate {
  std::string_view prefix;
  std::string_view suffix;
};
constexpr NameTemplate kRecordName{"xray_worker_", ".json"};
constexpr NameTemplate kRuntimeName{"xray_runtime_", ".json"};
constexpr NameTemplate kLogName{"xray_worker_", ".log"};
constexpr NameTemplate kLockName{"xray_worker_", ".lock"};
constexpr NameTemplate kStopMarkerName{"xray_worker_", ".stopped"};

// What the longest of them adds to the id. The temporary files of the
// atomic replace are named without the id.
constexpr std::size_t longest_name_bytes_without_id() {
  std::size_t most = 0;
  // Of these five names the longest addition is "xray_worker_" plus ".stopped", 20 bytes.
  for (const NameTemplate& name : {kRecordName, kRuntimeName, kLogName, kLockName, kStopMarkerName}) {
    most = std::max(most, name.prefix.size() + name.suffix.size());
  }
  return most;
}
// The temporary name holds no id, so it only has to fit NAME_MAX by itself.
static_assert(kTempPrefix.size() + 6 <= NAME_MAX);

// The id is joined as given; the writing and removing functions check it with check_xray_worker_id
// first.
std::filesystem::path worker_file(NameTemplate name, std::string_view id) {
  std::string file(name.prefix);
  file += id;
  file += name.suffix;
  return proxy_storage::proxy_workers_dir() / file;
}

// A write refused by the stop marker: the id can never run again.
Error stopped_error(std::string_view id) {
  return Error(ErrorKind::Other, std::string(kXrayWorkerStopped) + ": its id " + text::utf8_lossy(id) +
                                     " is refused from now on (the stop marker " +
                                     text::utf8_lossy(xray_stop_marker_path(id).string()) +
                                     " stays); start the new worker under a new id");
}

// One write of a worker's file under the stop-marker rules: refused when the
// marker exists, and undone when it appeared while the write ran.
Result<void> write_unless_stopped(std::string_view id, const std::filesystem::path& target,
                                  const std::function<Result<void>()>& write) {
  // Order matters. The id and directory are checked, then the marker is looked at before the write
  // so a stopped id never starts one. It is looked at again after, since delete_xray_worker may
  // have left the marker while the write ran; in that case the just-written target is unlinked.
  if (auto ok = check_xray_worker_id(id); !ok) return ok;
  if (auto dir = ensure_proxy_workers_dir(); !dir) return dir.error();
  if (xray_worker_stopped(id)) return stopped_error(id);
  if (auto written = write(); !written) return written;
  if (xray_worker_stopped(id)) {
    ::unlink(target.c_str());
    return stopped_error(id);
  }
  return {};
}

// The record's fields in their declared order, which is also the written order.
const std::array<proxy_storage::RecordField<XrayWorkerConfig>, 14>& fields() {
  using proxy_storage::record_field;
  using R = XrayWorkerConfig;
  // The third argument marks the fields parse_xray_worker_config requires: id, vless_uri,
  // local_port, username and password.
  static const std::array<proxy_storage::RecordField<R>, 14> kFields = {
      record_field("id", &R::id, true),
      record_field("profile_id", &R::profile_id),
      record_field("vless_uri", &R::vless_uri, true),
      record_field("local_port", &R::local_port, true),
      record_field("username", &R::username, true),
      record_field("password", &R::password, true),
      record_field("created_at", &R::created_at),
      record_field("pid", &R::pid),
      record_field("pid_start_time", &R::pid_start_time),
      record_field("xray_pid", &R::xray_pid),
      record_field("xray_pid_start_time", &R::xray_pid_start_time),
      record_field("ready", &R::ready),
      record_field("browser_pid", &R::browser_pid),
      record_field("browser_pid_start_time", &R::browser_pid_start_time),
  };
  return kFields;
}

// Reads the record file, retrying failures that do not last.
Result<std::string> read_with_retries(const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    auto text = proxy_storage::read_record_file(path);
    // Returns on success, on a lasting error, or at the 26th try with that try's result.
    if (text || !is_transient(text.error()) || attempt >= kMaxTries) return text;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

Result<std::filesystem::path> ensure_proxy_workers_dir() {
  auto dir = proxy_storage::proxy_workers_dir();
  if (auto made = fsx::create_private_dirs(dir); !made) return made.error();
  return dir;
}

// With NAME_MAX at 255, ids up to 235 bytes fit, so every worker file name stays within the limit
// for one file name.
std::size_t max_xray_worker_id_bytes() noexcept { return NAME_MAX - longest_name_bytes_without_id(); }

Result<void> check_xray_worker_id(std::string_view id) {
  // The id is placed directly in file names, so it must pass is_single_component before its length
  // is checked.
  if (!text::is_single_component(id)) return Error(ErrorKind::InvalidInput, "invalid Xray worker id");
  if (id.size() > max_xray_worker_id_bytes()) {
    return Error(ErrorKind::InvalidInput,
                 "the Xray worker id is " + std::to_string(id.size()) + " bytes long; the worker's file names allow " +
                     std::to_string(max_xray_worker_id_bytes()) + " at most");
  }
  return {};
}

std::filesystem::path xray_worker_config_path(std::string_view id) { return worker_file(kRecordName, id); }
std::filesystem::path xray_runtime_config_path(std::string_view id) { return worker_file(kRuntimeName, id); }
std::filesystem::path xray_worker_log_path(std::string_view id) { return worker_file(kLogName, id); }
std::filesystem::path xray_stop_marker_path(std::string_view id) { return worker_file(kStopMarkerName, id); }

// Any stat failure, not only a missing file, counts as not stopped.
bool xray_worker_stopped(std::string_view id) {
  struct stat st {};
  return ::stat(xray_stop_marker_path(id).c_str(), &st) == 0;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (!path.has_filename()) return Error(ErrorKind::Other, "worker path has no parent");
  // Parent directories are created private first; a bare file name has an empty parent and needs
  // none.
  if (const auto dir = path.parent_path(); !dir.empty()) {
    if (auto made = fsx::create_private_dirs(dir); !made) return made.error();
  }
  // The replace goes through a temporary file named with kTempPrefix, in mode 0600.
  return fsx::write_file_atomic(path, bytes, fsx::AtomicWriteOptions{0600, true, kTempPrefix});
}

std::optional<XrayWorkerConfig> parse_xray_worker_config(std::string_view text) {
  auto doc = json::parse_strict(text);
  // Any parse failure yields nullopt without the reason; read_xray_worker_config reports it as
  // invalid data.
  if (!doc || !doc->is_object()) return std::nullopt;
  XrayWorkerConfig record;
  // Keys outside fields() are ignored; a missing optional field keeps its default from
  // XrayWorkerConfig.
  for (const auto& field : fields()) {
    auto it = doc->find(field.name);
    if (it == doc->end()) {
      if (field.required) return std::nullopt;
      continue;
    }
    if (field.read(*it, record)) return std::nullopt;  // the reason is not kept
  }
  // The id read from the file is checked again, since the file could name any id.
  if (!text::is_single_component(record.id)) return std::nullopt;
  return record;
}

// json::ordered keeps insertion order, so the file lists the keys in fields() order; optional
// fields are always written through optional_json, even when empty.
std::string serialize_xray_worker_config(const XrayWorkerConfig& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["profile_id"] = proxy_storage::optional_json(r.profile_id);
  j["vless_uri"] = r.vless_uri;
  j["local_port"] = r.local_port;
  j["username"] = r.username;
  j["password"] = r.password;
  j["created_at"] = r.created_at;
  j["pid"] = proxy_storage::optional_json(r.pid);
  j["pid_start_time"] = proxy_storage::optional_json(r.pid_start_time);
  j["xray_pid"] = proxy_storage::optional_json(r.xray_pid);
  j["xray_pid_start_time"] = proxy_storage::optional_json(r.xray_pid_start_time);
  j["ready"] = r.ready;
  j["browser_pid"] = proxy_storage::optional_json(r.browser_pid);
  j["browser_pid_start_time"] = proxy_storage::optional_json(r.browser_pid_start_time);
  return json::dump_pretty(j);
}

// Drops the error of read_xray_worker_config, so a missing, busy or invalid file all give nullopt.
std::optional<XrayWorkerConfig> load_xray_worker_config(const std::filesystem::path& path) {
  auto record = read_xray_worker_config(path);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

Result<XrayWorkerConfig> read_xray_worker_config(const std::filesystem::path& path) {
  const std::string shown = text::utf8_lossy(path.string());
  auto text = read_with_retries(path);
  if (!text) return text.error().wrapped("cannot read the Xray worker record " + shown + ": ");
  auto record = parse_xray_worker_config(*text);
  if (!record) return Error(ErrorKind::InvalidData, "the Xray worker record " + shown + " is not valid");
  return std::move(*record);
}

// present is set only once the record is read and parsed. unreadable is set only for local
// resource errors, so an invalid or absent record gives present false with no error. A record
// without a browser pid reports browser_pid 0 and browser_gone false.
XrayRecordLook look_at_xray_worker_record(const std::filesystem::path& path) {
  XrayRecordLook seen;
  auto record = read_xray_worker_config(path);
  if (!record) {
    if (is_local_resource_error(record.error())) seen.unreadable = record.error();
    return seen;
  }
  seen.present = true;
  seen.browser_pid = record->browser_pid.value_or(0);
  if (!record->browser_pid) return seen;
  // A browser pid without a start time cannot be told from a reused pid, so the browser counts as
  // gone.
  if (!record->browser_pid_start_time) {
    seen.browser_gone = true;
    return seen;
  }
  auto started = platform::look_up_process_start_time(*record->browser_pid);
  if (!started) {
    seen.unreadable = started.error();
    return seen;
  }
  // Gone when no process has that pid any more, or when its start time differs, meaning the pid
  // now belongs to another process.
  seen.browser_gone = !*started || **started != *record->browser_pid_start_time;
  return seen;
}

std::filesystem::path xray_worker_lock_path(std::string_view id) { return worker_file(kLockName, id); }

// try_acquire's result holds a lock only when the lock was free; an empty result means another
// process holds it.
Result<platform::FileLock> hold_xray_worker_id(std::string_view id) {
  if (auto ok = check_xray_worker_id(id); !ok) return ok.error();
  if (auto dir = ensure_proxy_workers_dir(); !dir) return dir.error();
  const auto path = xray_worker_lock_path(id);
  auto taken = platform::FileLock::try_acquire(path);
  if (!taken) return taken.error();
  if (!*taken) {
    // Reads at most 64 bytes. The pid appears in the message only when the trimmed file holds
    // nothing but digits; otherwise the id is named.
    auto holder = fsx::read_regular_file(path, 64);
    std::string pid = holder ? std::string(text::trim(*holder)) : std::string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      return Error(ErrorKind::Other, "Xray worker " + std::string(id) + " already runs");
    }
    return Error(ErrorKind::Other, "Xray worker already runs as process " + pid);
  }
  // The holder's pid, for the message of a refused second worker; written in
  // place, since the lock belongs to this very file.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  // A failed open or write is ignored; the lock is held anyway, and only the message of a refused
  // second worker loses the pid.
  if (fd >= 0) {
    const std::string pid = std::to_string(::getpid());
    (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
  }
  return std::move(**taken);
}

Result<void> save_xray_worker_config(const XrayWorkerConfig& record, const std::filesystem::path& path) {
  // Writes the whole record as given, with no merge and no records lock, unlike
  // save_xray_worker_state.
  return write_unless_stopped(record.id, path,
                              [&] { return write_file_atomically(path, serialize_xray_worker_config(record)); });
}

namespace {

// The worker's own save under the records lock: the stored record keeps what
// others wrote, the worker's fields come from `record`. With `claim`, a
// stored record that names another running worker is left alone.
Result<void> save_own_fields(const XrayWorkerConfig& record, const std::filesystem::path& path, bool claim) {
  return write_unless_stopped(record.id, path, [&]() -> Result<void> {
    auto dir = path.parent_path();
    // The records lock covers read, merge and write, so no other writer's change falls between
    // reading and replacing; a bare file name locks the current directory.
    auto lock = proxy_storage::lock_records(dir.empty() ? std::filesystem::path(".") : dir);
    if (!lock) return lock.error();
    auto stored_text = read_with_retries(path);
    // A missing record is returned as the error, so the worker's save never recreates a record
    // deleted meanwhile; other read errors fall through and record is written as given.
    if (!stored_text && stored_text.error().kind() == ErrorKind::Os && stored_text.error().os_code() == ENOENT) {
      return stored_text.error();
    }
    XrayWorkerConfig merged = record;
    if (stored_text) {
      auto stored = parse_xray_worker_config(*stored_text);
      // A stored record that fails to parse or has another id is replaced by record whole;
      // otherwise only the five worker fields below come from record.
      if (stored && stored->id == record.id) {
        // With claim, a live worker named in the stored file refuses this claim;
        // is_running_xray_worker compares pid, start time and command line.
        if (claim && stored->pid && stored->pid_start_time &&
            is_running_xray_worker(*stored->pid, *stored->pid_start_time)) {
          return Error(ErrorKind::Other, "Xray worker already runs as process " + std::to_string(*stored->pid));
        }
        merged = std::move(*stored);
        merged.pid = record.pid;
        merged.pid_start_time = record.pid_start_time;
        merged.xray_pid = record.xray_pid;
        merged.xray_pid_start_time = record.xray_pid_start_time;
        merged.ready = record.ready;
      }
    }
    return write_file_atomically(path, serialize_xray_worker_config(merged));
  });
}

}  // namespace

bool is_running_xray_worker(std::uint32_t pid, std::uint64_t start_time) {
  // The calling process itself never counts, so a worker claiming its own record again is not
  // refused.
  if (pid == static_cast<std::uint32_t>(::getpid())) return false;
  auto started = platform::process_start_time(pid);
  // A differing start time means the pid was reused; a failed lookup also counts as not running.
  if (!started || *started != start_time) return false;
  auto args = platform::process_cmdline(pid);
  // Needs at least three arguments, with "xray-worker" then "start" after the program name.
  return args && args->size() >= 3 && (*args)[1] == "xray-worker" && (*args)[2] == "start";
}

Result<void> save_xray_worker_state(const XrayWorkerConfig& record, const std::filesystem::path& path) {
  return save_own_fields(record, path, /*claim=*/false);
}

Result<void> claim_xray_worker_record(const XrayWorkerConfig& record, const std::filesystem::path& path) {
  return save_own_fields(record, path, /*claim=*/true);
}

Result<void> write_xray_runtime_config(std::string_view id, std::string_view bytes) {
  auto target = xray_runtime_config_path(id);
  return write_unless_stopped(id, target, [&] { return write_file_atomically(target, bytes); });
}

// The marker is written first so concurrent writes see it. The files are removed even when the
// marker cannot be written, and that failure is reported afterward.
Result<void> delete_xray_worker(std::string_view id) {
  if (auto ok = check_xray_worker_id(id); !ok) return ok;
  const auto marker = xray_stop_marker_path(id);
  Result<void> marked;
  if (auto dir = ensure_proxy_workers_dir(); !dir) {
    marked = dir.error();
  } else {
    marked = write_file_atomically(marker, "");
  }
  remove_xray_worker_files(id);
  if (marked) return {};
  return marked.error().wrapped("cannot leave the stop marker " + text::utf8_lossy(marker.string()) + ": ");
}

// The lock file and the stop marker stay in place; unlink failures, such as a file already gone,
// are ignored.
void remove_xray_worker_files(std::string_view id) {
  if (!check_xray_worker_id(id)) return;
  ::unlink(xray_worker_config_path(id).c_str());
  remove_xray_runtime_config(id);
  ::unlink(xray_worker_log_path(id).c_str());
}

void remove_xray_runtime_config(std::string_view id) {
  if (!check_xray_worker_id(id)) return;
  ::unlink(xray_runtime_config_path(id).c_str());
}

}  // namespace pelko::xray
