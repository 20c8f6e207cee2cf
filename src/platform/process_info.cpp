#include "platform/process_info.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/file_read.hpp"

namespace pelko::platform {
namespace {

std::string proc_path(std::uint32_t pid, std::string_view leaf) { return fmt::format("/proc/{}/{}", pid, leaf); }

// The most a /proc file read here may hold (/proc/stat grows with the
// processors and interrupts; a process's stat and status are small).
constexpr std::size_t kProcFileMost = 4 * 1024 * 1024;

// A /proc file whole; nullopt when it cannot be opened or read. A failure
// for want of this process's own resources is kept in `local` (the first one).
std::optional<std::string> read_proc_file(const std::string& path, std::optional<Error>* local = nullptr) {
  auto text = fsx::read_regular_file(path, kProcFileMost);
  if (text) return std::move(text).value();
  if (local != nullptr && !*local && is_local_resource_error(text.error())) *local = text.error();
  return std::nullopt;
}

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

struct ProcStat {
  char state = '?';
  std::uint64_t start_ticks = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime ...". The command
// name may hold blanks and parentheses, so fields are counted from the last ')'.
std::optional<ProcStat> parse_stat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcStat out;
  int field = 2;  // the comm field ends at ')'
  std::size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) break;
    std::size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view token = rest.substr(pos, end - pos);
    ++field;
    if (field == 3) {
      out.state = token.empty() ? '?' : token[0];
    } else if (field == 22) {
      while (!token.empty() && token.back() == '\n') token.remove_suffix(1);
      auto ticks = parse_number<std::uint64_t>(token);
      if (!ticks) return std::nullopt;
      out.start_ticks = *ticks;
      return out;
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> boot_time_secs(std::optional<Error>* local) {
  auto text = read_proc_file("/proc/stat", local);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.rfind("btime ", 0) == 0) return parse_number<std::uint64_t>(line.substr(6));
  }
  return std::nullopt;
}

// The Tgid line of /proc/<pid>/status: equals pid only for a process's main thread.
std::optional<std::uint64_t> thread_group_id(std::string_view status) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    if (line.rfind("Tgid:", 0) == 0) {
      line.remove_prefix(5);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return parse_number<std::uint64_t>(line);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_pid(std::uint64_t pid) noexcept { return pid >= 1 && pid <= static_cast<std::uint64_t>(INT32_MAX); }

namespace {

// What process_start_time answers, and the first failure to read /proc for
// want of this process's own resources on the way to that answer.
struct StartTimeLook {
  std::optional<std::uint64_t> start_time;
  std::optional<Error> local;
};

StartTimeLook look_at_start_time(std::uint32_t pid) {
  StartTimeLook look;
  if (!is_valid_pid(pid)) return look;
  auto stat_text = read_proc_file(proc_path(pid, "stat"), &look.local);
  if (!stat_text) {
    // No /proc entry we may read: ask the kernel without sending anything.
    // A process hidden from us (EPERM) is alive with an unknown start time;
    // no process at all is an answer, whatever kept /proc from being read.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
      look.start_time = 0;
    } else {
      look.local.reset();
    }
    return look;
  }
  auto stat = parse_stat(*stat_text);
  if (!stat) {
    look.start_time = 0;
    return look;
  }
  if (stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') return look;
  // Thread ids have /proc entries too, but name no process.
  if (auto status = read_proc_file(proc_path(pid, "status"), &look.local)) {
    if (auto tgid = thread_group_id(*status); tgid && *tgid != pid) return look;
  }
  auto btime = boot_time_secs(&look.local);
  long ticks_per_sec = ::sysconf(_SC_CLK_TCK);
  if (!btime || ticks_per_sec <= 0) {
    look.start_time = 0;
  } else {
    look.start_time = *btime + stat->start_ticks / static_cast<std::uint64_t>(ticks_per_sec);
  }
  return look;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) { return look_at_start_time(pid).start_time; }

Result<std::optional<std::uint64_t>> look_up_process_start_time(std::uint32_t pid) {
  auto look = look_at_start_time(pid);
  if (look.local) return *look.local;
  return look.start_time;
}

std::optional<std::uint64_t> process_start_time_with_retries(std::uint32_t pid) {
  for (int attempt = 0; attempt < 25; ++attempt) {
    if (auto t = process_start_time(pid)) return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> process_cmdline(std::uint32_t pid) {
  if (!is_valid_pid(pid)) return std::nullopt;
  auto text = read_proc_file(proc_path(pid, "cmdline"));
  // A zombie's command line is empty.
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\0', pos);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(pos, end - pos));
    pos = end + 1;
  }
  return args;
}

std::optional<std::filesystem::path> process_executable(std::uint32_t pid) {
  if (!is_valid_pid(pid)) return std::nullopt;
  std::error_code ec;
  auto p = std::filesystem::read_symlink(proc_path(pid, "exe"), ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileIdentity> process_executable_identity(std::uint32_t pid) {
  if (!is_valid_pid(pid)) return std::nullopt;
  return file_identity(proc_path(pid, "exe"));
}

bool runs_own_executable(std::uint32_t pid) {
  return process_start_time(pid) && is_own_executable_file(proc_path(pid, "exe"));
}

bool is_own_executable_file(const std::filesystem::path& path) {
  auto theirs = file_identity(path);
  auto ours = file_identity("/proc/self/exe");
  return theirs && ours && *theirs == *ours;
}

std::vector<std::uint32_t> process_ids() {
  std::vector<std::uint32_t> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::uint64_t pid = std::stoull(name);
    if (is_valid_pid(pid)) ids.push_back(static_cast<std::uint32_t>(pid));
  }
  return ids;
}

}  // namespace pelko::platform
