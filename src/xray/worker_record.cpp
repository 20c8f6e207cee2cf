#include "xray/worker_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "proxy_storage/cache_dir.hpp"
#include "proxy_storage/record_io.hpp"

namespace pelko::xray {
namespace {

using Json = json::ordered;

// Failures that another process causes for a moment (a file it holds busy):
// worth another try.
bool is_transient(const Error& e) {
  return e.kind() == ErrorKind::Os && (e.os_code() == EBUSY || e.os_code() == EAGAIN);
}

constexpr int kMaxTries = 26;
constexpr auto kRetryPause = std::chrono::milliseconds(10);

std::string temp_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".xray-state-";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
  return name;
}

Error stopped_error() { return Error(ErrorKind::Other, std::string(kXrayWorkerStopped)); }

Result<void> check_id(std::string_view id) {
  if (!text::is_single_component(id)) return Error(ErrorKind::InvalidInput, "invalid Xray worker id");
  return {};
}

// One write of a worker's file under the stop-marker rules: refused when the
// marker exists, and undone when it appeared while the write ran.
Result<void> write_unless_stopped(std::string_view id, const std::filesystem::path& target,
                                  const std::function<Result<void>()>& write) {
  if (auto ok = check_id(id); !ok) return ok;
  if (auto dir = ensure_proxy_workers_dir(); !dir) return dir.error();
  if (xray_worker_stopped(id)) return stopped_error();
  if (auto written = write(); !written) return written;
  if (xray_worker_stopped(id)) {
    ::unlink(target.c_str());
    return stopped_error();
  }
  return {};
}

// --- reading one record -------------------------------------------------

template <typename T>
bool read_unsigned(const Json& v, T& out) {
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n);
  return true;
}

template <typename T>
bool read_optional_unsigned(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T n{};
  if (!read_unsigned(v, n)) return false;
  out = n;
  return true;
}

bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_text(v, s)) return false;
  out = std::move(s);
  return true;
}

struct FieldReader {
  const char* name;
  bool required;
  bool (*read)(const Json&, XrayWorkerConfig&);
};

constexpr std::array<FieldReader, 14> kFields = {{
    {"id", true, [](const Json& v, XrayWorkerConfig& r) { return read_text(v, r.id); }},
    {"profile_id", false, [](const Json& v, XrayWorkerConfig& r) { return read_optional_text(v, r.profile_id); }},
    {"vless_uri", true, [](const Json& v, XrayWorkerConfig& r) { return read_text(v, r.vless_uri); }},
    {"local_port", true, [](const Json& v, XrayWorkerConfig& r) { return read_unsigned(v, r.local_port); }},
    {"username", true, [](const Json& v, XrayWorkerConfig& r) { return read_text(v, r.username); }},
    {"password", true, [](const Json& v, XrayWorkerConfig& r) { return read_text(v, r.password); }},
    {"created_at", false, [](const Json& v, XrayWorkerConfig& r) { return read_unsigned(v, r.created_at); }},
    {"pid", false, [](const Json& v, XrayWorkerConfig& r) { return read_optional_unsigned(v, r.pid); }},
    {"pid_start_time", false,
     [](const Json& v, XrayWorkerConfig& r) { return read_optional_unsigned(v, r.pid_start_time); }},
    {"xray_pid", false, [](const Json& v, XrayWorkerConfig& r) { return read_optional_unsigned(v, r.xray_pid); }},
    {"xray_pid_start_time", false,
     [](const Json& v, XrayWorkerConfig& r) { return read_optional_unsigned(v, r.xray_pid_start_time); }},
    {"ready", false,
     [](const Json& v, XrayWorkerConfig& r) {
       if (!v.is_boolean()) return false;
       r.ready = v.get<bool>();
       return true;
     }},
    {"browser_pid", false, [](const Json& v, XrayWorkerConfig& r) { return read_optional_unsigned(v, r.browser_pid); }},
    {"browser_pid_start_time", false,
     [](const Json& v, XrayWorkerConfig& r) { return read_optional_unsigned(v, r.browser_pid_start_time); }},
}};

template <typename T>
Json optional_value(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Reads the record file, retrying failures that do not last.
Result<std::string> read_with_retries(const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    auto text = proxy_storage::detail::read_record_file(path);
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

std::filesystem::path xray_worker_config_path(std::string_view id) {
  return proxy_storage::proxy_workers_dir() / ("xray_worker_" + std::string(id) + ".json");
}
std::filesystem::path xray_runtime_config_path(std::string_view id) {
  return proxy_storage::proxy_workers_dir() / ("xray_runtime_" + std::string(id) + ".json");
}
std::filesystem::path xray_worker_log_path(std::string_view id) {
  return proxy_storage::proxy_workers_dir() / ("xray_worker_" + std::string(id) + ".log");
}
std::filesystem::path xray_stop_marker_path(std::string_view id) {
  return proxy_storage::proxy_workers_dir() / ("xray_worker_" + std::string(id) + ".stopped");
}

bool xray_worker_stopped(std::string_view id) {
  struct stat st {};
  return ::stat(xray_stop_marker_path(id).c_str(), &st) == 0;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (!path.has_filename()) return Error(ErrorKind::Other, "worker path has no parent");
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = fsx::create_private_dirs(dir); !made) return made.error();
  }
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = dir / temp_name();
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    const int e = errno;
    if (e != EEXIST || attempt >= 100) {
      return Error(ErrorKind::Os, os_error_text(e) + " at path " + text::utf8_lossy(tmp.string()), e);
    }
  }
  auto fail = [&](Error error) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return error;
  };
  // The umask may have taken bits away; the mode is exactly 0600.
  ::fchmod(fd, 0600);
  if (auto written = fsx::write_all(fd, bytes); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(Error::os(errno));
  for (int move = 1;; ++move) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) break;
    Error e = Error::os(errno);
    if (!is_transient(e) || move >= kMaxTries) return fail(std::move(e));
    std::this_thread::sleep_for(kRetryPause);
  }
  ::close(fd);
  return {};
}

std::optional<XrayWorkerConfig> parse_xray_worker_config(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  XrayWorkerConfig record;
  for (const auto& field : kFields) {
    auto it = doc->find(field.name);
    if (it == doc->end()) {
      if (field.required) return std::nullopt;
      continue;
    }
    if (!field.read(*it, record)) return std::nullopt;
  }
  if (!text::is_single_component(record.id)) return std::nullopt;
  return record;
}

std::string serialize_xray_worker_config(const XrayWorkerConfig& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["profile_id"] = optional_value(r.profile_id);
  j["vless_uri"] = r.vless_uri;
  j["local_port"] = r.local_port;
  j["username"] = r.username;
  j["password"] = r.password;
  j["created_at"] = r.created_at;
  j["pid"] = optional_value(r.pid);
  j["pid_start_time"] = optional_value(r.pid_start_time);
  j["xray_pid"] = optional_value(r.xray_pid);
  j["xray_pid_start_time"] = optional_value(r.xray_pid_start_time);
  j["ready"] = r.ready;
  j["browser_pid"] = optional_value(r.browser_pid);
  j["browser_pid_start_time"] = optional_value(r.browser_pid_start_time);
  return json::dump_pretty(j);
}

std::optional<XrayWorkerConfig> load_xray_worker_config(const std::filesystem::path& path) {
  auto text = read_with_retries(path);
  if (!text) return std::nullopt;
  return parse_xray_worker_config(*text);
}

Result<void> save_xray_worker_config(const XrayWorkerConfig& record, const std::filesystem::path& path) {
  return write_unless_stopped(record.id, path,
                              [&] { return write_file_atomically(path, serialize_xray_worker_config(record)); });
}

Result<void> save_xray_worker_state(const XrayWorkerConfig& record, const std::filesystem::path& path) {
  return write_unless_stopped(record.id, path, [&]() -> Result<void> {
    auto dir = path.parent_path();
    auto lock = proxy_storage::detail::lock_records(dir.empty() ? std::filesystem::path(".") : dir);
    if (!lock) return lock.error();
    auto stored_text = read_with_retries(path);
    if (!stored_text && stored_text.error().kind() == ErrorKind::Os && stored_text.error().os_code() == ENOENT) {
      return stored_text.error();
    }
    XrayWorkerConfig merged = record;
    if (stored_text) {
      auto stored = parse_xray_worker_config(*stored_text);
      if (stored && stored->id == record.id) {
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

Result<void> write_xray_runtime_config(std::string_view id, std::string_view bytes) {
  auto target = xray_runtime_config_path(id);
  return write_unless_stopped(id, target, [&] { return write_file_atomically(target, bytes); });
}

void delete_xray_worker(std::string_view id) {
  if (!check_id(id)) return;
  if (ensure_proxy_workers_dir()) {
    auto marked = write_file_atomically(xray_stop_marker_path(id), "");
    (void)marked;
  }
  ::unlink(xray_worker_config_path(id).c_str());
  ::unlink(xray_runtime_config_path(id).c_str());
  ::unlink(xray_worker_log_path(id).c_str());
}

}  // namespace pelko::xray
