#include "proxy_runner/workers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/process_info.hpp"
#include "platform/paths.hpp"
#include "proxy_runner/sidecar.hpp"

namespace pelko::proxy_runner {
namespace {

const auto kTarget = log::target::proxy_runner;

std::mutex g_entries_mutex;
proxy_server::WorkerEntries g_entries;

std::mutex g_processes_mutex;
std::map<std::string, std::uint32_t>& worker_processes() {
  static auto* m = new std::map<std::string, std::uint32_t>();
  return *m;
}

}  // namespace

void set_worker_entries(const proxy_server::WorkerEntries& entries) {
  std::lock_guard lock(g_entries_mutex);
  g_entries = entries;
}

proxy_server::WorkerEntries worker_entries() {
  std::lock_guard lock(g_entries_mutex);
  return g_entries;
}

void register_worker_process(const std::string& id, std::uint32_t pid) {
  std::lock_guard lock(g_processes_mutex);
  worker_processes()[id] = pid;
}

std::vector<std::string> worker_process_ids() {
  std::lock_guard lock(g_processes_mutex);
  std::vector<std::string> ids;
  for (const auto& [id, pid] : worker_processes()) ids.push_back(id);
  return ids;
}

platform::EnvEdits clear_child_proxy_environment(platform::EnvEdits edits) {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    edits.emplace_back(name, std::nullopt);
  }
  edits.emplace_back("NO_PROXY", "*");
  edits.emplace_back("no_proxy", "*");
  return edits;
}

std::set<std::string> live_worker_ids() {
  std::set<std::string> ids;
  for (std::uint32_t pid : platform::process_ids()) {
    auto args = platform::process_cmdline(pid);
    if (args && args->size() == 5 && is_worker_process_for(pid, (*args)[4])) ids.insert((*args)[4]);
  }
  return ids;
}

void prune_stale_proxy_logs(const std::filesystem::path& dir, std::size_t keep) {
  auto active = worker_process_ids();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  struct Candidate {
    std::filesystem::file_time_type mtime;
    std::filesystem::path path;
  };
  std::vector<Candidate> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    if (!text::is_valid_utf8(name) || name.size() < 16) continue;
    if (name.rfind("pelko-proxy-", 0) != 0 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    std::string id = name.substr(12, name.size() - 16);
    if (std::find(active.begin(), active.end(), id) != active.end()) continue;
    // Only plain files are ever removed.
    std::error_code sec;
    auto status = entry.symlink_status(sec);
    if (sec || !std::filesystem::is_regular_file(status)) continue;
    auto mtime = entry.last_write_time(sec);
    if (sec) continue;
    found.push_back({mtime, entry.path()});
  }
  // The log of a worker that still runs is never removed, whoever started
  // it; /proc is only read when there is something to remove.
  if (found.size() > keep) {
    const auto live = live_worker_ids();
    std::erase_if(found, [&](const Candidate& c) {
      const std::string name = c.path.filename().string();
      return live.count(name.substr(12, name.size() - 16)) != 0;
    });
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  for (std::size_t i = keep; i < found.size(); ++i) {
    std::error_code rec;
    if (!std::filesystem::remove(found[i].path, rec) || rec) {
      LOG_DEBUG(kTarget, "Failed to prune stale proxy log {}: {}", found[i].path.string(),
                rec ? Error::os(rec.value()).text() : std::string("not removed"));
    }
  }
}

bool is_worker_process_for(std::uint32_t pid, const std::string& id) {
  if (!platform::is_valid_pid(pid)) return false;
  auto cmdline = platform::process_cmdline(pid);
  if (!cmdline || cmdline->size() != 5) return false;
  const auto& a = *cmdline;
  if (a[1] != "proxy-worker" || a[2] != "start" || a[3] != "--id" || a[4] != id) return false;
  if (platform::runs_own_executable(pid)) return true;
  // Another file the worker lookup may have chosen (a worker executable
  // beside the caller, or one an update has replaced since).
  auto exe = platform::process_executable(pid);
  if (!exe) return false;
  std::string name = exe->filename().string();
  if (auto del = name.find(" (deleted)"); del != std::string::npos) name.erase(del);
  if (is_worker_executable_name(name)) return true;
  // Started through a link under a worker name: the path it was started by
  // names a worker and still leads to the file it runs.
  const std::filesystem::path started(a[0]);
  if (!started.is_absolute() || !is_worker_executable_name(started.filename().string())) return false;
  auto running = platform::process_executable_identity(pid);
  auto linked = platform::file_identity(started);
  return running && linked && *running == *linked;
}

namespace {

// A stop takes at least this long, as callers have always seen it.
constexpr auto kStopPause = std::chrono::milliseconds(500);
// How long a worker may take for its last statistics flush and exit.
constexpr auto kTerminateGrace = std::chrono::seconds(2);
// How long a killed worker is waited for.
constexpr auto kKillWait = std::chrono::milliseconds(500);
constexpr auto kExitPoll = std::chrono::milliseconds(10);

// Asks a verified worker process to end (it flushes its statistics and exits
// with code 0) and kills it only when it is still there after the grace time.
void end_worker_process(std::uint32_t pid, const std::string& id) {
  using clock = std::chrono::steady_clock;
  const auto begin = clock::now();
  const auto started = platform::process_start_time(pid);
  // The same process: a pid taken over by another one in the meantime is never signalled.
  auto still_running = [&] {
    auto now = platform::process_start_time(pid);
    return now.has_value() && now == started;
  };
  auto wait_while_running = [&](clock::time_point until) {
    while (still_running() && clock::now() < until) std::this_thread::sleep_for(kExitPoll);
  };
  if (started && platform::terminate_process(pid)) {
    wait_while_running(begin + kTerminateGrace);
    if (still_running()) {
      LOG_WARN(kTarget, "Worker {} of proxy config {} did not exit within {} ms; killing it", pid, id,
               std::chrono::duration_cast<std::chrono::milliseconds>(kTerminateGrace).count());
      platform::kill_process(pid);
      wait_while_running(clock::now() + kKillWait);
    }
  }
  std::this_thread::sleep_until(begin + kStopPause);
}

}  // namespace

bool stop_proxy_worker(const std::string& id) {
  auto config = proxy_storage::load_proxy_config(id);
  if (!config || !config->pid) return false;
  const std::uint32_t pid = *config->pid;
  if (is_worker_process_for(pid, id)) {
    end_worker_process(pid, id);
  } else {
    LOG_WARN(kTarget, "Process {} named by proxy config {} is not its worker; not signalling it", pid, id);
    std::this_thread::sleep_for(kStopPause);
  }
  {
    std::lock_guard lock(g_processes_mutex);
    worker_processes().erase(id);
  }
  proxy_storage::delete_proxy_config(id);
  return true;
}

}  // namespace pelko::proxy_runner
