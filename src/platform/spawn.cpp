#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/process_info.hpp"

extern char** environ;

namespace pelko::platform {

EnvEdits clear_child_proxy_environment(EnvEdits edits) {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    edits.emplace_back(name, std::nullopt);
  }
  edits.emplace_back("NO_PROXY", "*");
  edits.emplace_back("no_proxy", "*");
  return edits;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

namespace {

// Spawn attributes shared by both kinds of child: default signal handlers and
// an empty signal mask, whatever this process has changed.
struct SpawnAttr {
  posix_spawnattr_t attr;
  explicit SpawnAttr(bool new_session, bool own_group = false) {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    // Group 0: a group of its own, led by the child.
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

std::vector<std::string> child_environment(const EnvEdits& edits) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : edits) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

Result<pid_t> spawn_detached(const DetachedSpawn& spec) {
  std::vector<std::string> argv{spec.program.string()};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  auto env = child_environment(spec.env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  SpawnAttr attr(true);
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  if (spec.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.fa, spec.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Moved above the standard descriptors and 3 first, so that the
  // redirections above cannot overwrite it and the dup2 to 3 always clears
  // close-on-exec. An open-file limit of 4 or less leaves no room for it.
  int extra = -1;
  if (spec.extra_fd >= 0) {
    extra = ::fcntl(spec.extra_fd, F_DUPFD_CLOEXEC, 4);
    if (extra < 0) return Error::os(errno == EINVAL ? EMFILE : errno);
    posix_spawn_file_actions_adddup2(&fa.fa, extra, 3);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, extra >= 0 ? 4 : 3);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &fa.fa, &attr.attr, c_argv.data(), c_env.data());
  if (extra >= 0) ::close(extra);
  if (rc != 0) return Error::os(rc);
  return pid;
}

namespace {

// The pipes of one captured child: standard input (when data is given),
// output and error. Every end is closed when the object goes.
struct CapturePipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  CapturePipes() = default;
  CapturePipes(const CapturePipes&) = delete;
  CapturePipes& operator=(const CapturePipes&) = delete;
  ~CapturePipes() {
    for (int* pair : {in, out, err}) {
      for (int i = 0; i < 2; ++i) close_end(pair[i]);
    }
  }
  static void close_end(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  Result<void> open(bool with_input) {
    for (int* pair : {out, err}) {
      if (::pipe2(pair, O_CLOEXEC) != 0) return Error::os(errno);
    }
    if (with_input && ::pipe2(in, O_CLOEXEC) != 0) return Error::os(errno);
    return {};
  }
};

// Whether a captured child has ended. It is not reaped here: until it is,
// its pid, and the id of the process group it leads, cannot be taken by
// another process.
enum class ChildState { Running, Ended, Gone };

ChildState child_state(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid ? ChildState::Ended : ChildState::Running;
    }
    if (errno != EINTR) return ChildState::Gone;
  }
}

// SIGKILL to the child, or to every process of the group it leads.
void kill_child(pid_t pid, bool group) { ::kill(group ? -pid : pid, SIGKILL); }

// How often a child in a group of its own is looked at while its outputs
// stay open: a process it started may hold them after it has ended.
constexpr int kEndCheckMs = 20;

// Reads both outputs and writes the input until the outputs end or the time
// is up (the child is then killed). A child in a group of its own ends the
// reading once it has ended, with what it had written by then (all of it is
// in the pipes once it has ended).
void pump(CapturePipes& pipes, pid_t pid, const CaptureOptions& options,
          std::chrono::steady_clock::time_point deadline, CaptureResult& r) {
  std::size_t written = 0;
  bool out_open = true, err_open = true;
  bool ended = false;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (ended) break;
      r.timed_out = true;
      kill_child(pid, options.own_group);
      break;
    }
    if (options.own_group && !ended && child_state(pid) != ChildState::Running) {
      ended = true;
      CapturePipes::close_end(pipes.in[1]);
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {pipes.out[0], POLLIN, 0};
    if (err_open) fds[n++] = {pipes.err[0], POLLIN, 0};
    if (pipes.in[1] >= 0) fds[n++] = {pipes.in[1], POLLOUT, 0};
    int wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    if (ended) {
      wait_ms = 0;
    } else if (options.own_group) {
      wait_ms = std::min(wait_ms, kEndCheckMs);
    }
    int p = ::poll(fds, n, wait_ms);
    if (p < 0 && errno != EINTR) break;
    // Nothing more to read from a child that has ended.
    if (p == 0 && ended) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == pipes.in[1]) {
        ssize_t w = ::write(pipes.in[1], options.stdin_data.data() + written, options.stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == options.stdin_data.size()) {
          CapturePipes::close_end(pipes.in[1]);
        }
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == pipes.out[0];
      std::string& sink = is_out ? r.out : r.err;
      if (got > 0) {
        std::size_t keep = std::min(static_cast<std::size_t>(got), options.max_capture - std::min(options.max_capture, sink.size()));
        sink.append(buf, keep);
      } else if (got == 0 || errno != EINTR) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }
}

// Waits for the child's end; one that outlives the deadline is killed. A
// child in a group of its own takes what is left of its group with it, while
// its pid still holds the group's id. Then the child is reaped.
void reap(pid_t pid, std::chrono::steady_clock::time_point deadline, bool group, CaptureResult& r) {
  ChildState state = ChildState::Running;
  while (!r.timed_out) {
    state = child_state(pid);
    if (state != ChildState::Running) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (state == ChildState::Gone) return;
  if (r.timed_out || group) kill_child(pid, group);
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid) return;
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
}

}  // namespace

void end_child_group(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  CaptureResult ended;
  reap(pid, std::chrono::steady_clock::now() + grace, true, ended);
}

Result<CaptureResult> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit, const CaptureOptions& options) {
  CapturePipes pipes;
  const bool with_input = !options.stdin_data.empty();
  if (auto opened = pipes.open(with_input); !opened) return opened.error();
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = child_environment(options.env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  SpawnAttr attr(false, options.own_group);
  FileActions fa;
  if (with_input) {
    posix_spawn_file_actions_adddup2(&fa.fa, pipes.in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa.fa, pipes.out[1], 1);
  posix_spawn_file_actions_adddup2(&fa.fa, pipes.err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  pid_t pid = -1;
  int rc = options.search_path
               ? ::posix_spawnp(&pid, program.c_str(), &fa.fa, &attr.attr, c_argv.data(), c_env.data())
               : ::posix_spawn(&pid, program.c_str(), &fa.fa, &attr.attr, c_argv.data(), c_env.data());
  CapturePipes::close_end(pipes.in[0]);
  CapturePipes::close_end(pipes.out[1]);
  CapturePipes::close_end(pipes.err[1]);
  if (rc != 0) return Error::os(rc);
  if (with_input) ::fcntl(pipes.in[1], F_SETFL, ::fcntl(pipes.in[1], F_GETFL) | O_NONBLOCK);

  CaptureResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pump(pipes, pid, options, deadline, r);
  CapturePipes::close_end(pipes.in[1]);
  CapturePipes::close_end(pipes.out[0]);
  CapturePipes::close_end(pipes.err[0]);
  reap(pid, deadline, options.own_group, r);
  return r;
}

Result<CaptureResult> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit, const EnvEdits& env) {
  CaptureOptions options;
  options.env = env;
  return run_capture(program, args, limit, options);
}

Result<CaptureResult> run_check(const std::filesystem::path& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  CaptureOptions options;
  options.own_group = true;
  return run_capture(program, args, limit, options);
}

std::optional<std::string> check_gave_no_answer(const Result<CaptureResult>& run, std::string_view setting,
                                                text::MillisecondSetting limit) {
  if (!run) return fmt::format("could not be run: {}", run.error().text());
  const CaptureResult& ended = run.value();
  if (ended.timed_out) return text::time_limit_reached(setting, limit);
  if (ended.term_signal == SIGKILL) return std::string("was killed from outside (SIGKILL)");
  if (ended.term_signal != 0) return fmt::format("ended with signal {} ({})", ended.term_signal, ::strsignal(ended.term_signal));
  return std::nullopt;
}

bool set_process_nice(pid_t pid, int nice_value) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_value) == 0; }

bool kill_process(std::uint32_t pid) {
  if (!is_valid_pid(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool terminate_process(std::uint32_t pid) {
  if (!is_valid_pid(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

}  // namespace pelko::platform
