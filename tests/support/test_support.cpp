/*
 * Provides the process and environment helpers under the tests: temporary directories, programs
 * run to completion or spawned as Child objects, polling waits, file reading and writing, /proc
 * readings, and scoped guards that use up descriptors or make new threads fail. Two
 * namespace-scope initializers run before main to ignore SIGPIPE and line-buffer stdout. Child
 * keeps the reaped status in status_, and signal, running and the destructor check it before
 * touching the pid, so a pid that has already been reaped is never signalled.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/spawn.hpp"

namespace pelko::testing {
namespace {
// Tests relay into sockets whose peers may be gone, as the program does.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
// GoogleTest prints through stdout, which a pipe (ctest's) buffers in
// blocks: a case that ctest ends at its time limit would take the lines it
// printed, its failures among them, with it. Line by line, what happened up
// to the limit is in the output.
const bool kStdoutLineBuffered = [] {
  ::setvbuf(stdout, nullptr, _IOLBF, 0);
  return true;
}();
}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X with a unique suffix
  // and creates the directory with mode 0700.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pelko-test-XXXXXX";
  // mkdtemp writes into its argument, so the template is copied into a writable, NUL-terminated
  // buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path binary_path() {
  const char* p = std::getenv("PELKO_BINARY");
  return p ? p : PELKO_DEFAULT_BINARY;
}

std::filesystem::path source_dir() {
  const char* p = std::getenv("PELKO_SOURCE_DIR");
  return p ? p : PELKO_DEFAULT_SOURCE_DIR;
}

namespace {

platform::EnvEdits env_edits(const RunOptions& options) {
  return platform::EnvEdits(options.env.begin(), options.env.end());
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  platform::CaptureOptions capture;
  capture.env = env_edits(options);
  capture.stdin_data = options.stdin_data;
  // A capture limit of 1 GiB (1 << 30 bytes).
  capture.max_capture = std::size_t{1} << 30;
  capture.search_path = true;
  // argv[0] names the program, looked up on PATH, and the rest become its arguments.
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto run = platform::run_capture(argv.at(0), args, options.timeout, capture);
  RunResult r;
  if (!run) {
    // As a shell reports a program it cannot start.
    r.exit_code = 127;
    r.err = run.error().text();
    return r;
  }
  r.exit_code = run->exit_code;
  r.timed_out = run->timed_out;
  r.out = std::move(run->out);
  r.err = std::move(run->err);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& options,
             const std::optional<std::filesystem::path>& output) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = platform::child_environment(env_edits(options));
  auto c_argv = platform::c_strings(args);
  auto c_env = platform::c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, so the child never reads the test's own input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output) {
    // With an output file, stdout appends to it (created 0600) and stderr duplicates it, so both
    // streams land in one log in the order written.
    posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Default signal handling (SIGPIPE included), whatever the test process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // SETSIGDEF with the full set resets every signal to its default, and the empty mask unblocks
  // every signal the spawning thread had blocked.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // posix_spawnp searches PATH and returns an error number rather than setting errno.
  const int rc = ::posix_spawnp(&pid_, c_argv[0], &actions, &attr, c_argv.data(), c_env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // As a shell reports a program it cannot start.
    pid_ = -1;
    status_ = 127;
  }
}

Child::~Child() {
  // Only an unreaped child is killed and reaped, so a child already waited for is left alone and
  // none is left a zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// The moved-from Child gets pid -1, so its destructor does nothing.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Kills and reaps the current child, as the destructor does, before taking over the other's.
    this->~Child();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

void Child::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      // The exit code for a normal exit, 128 plus the signal number otherwise, as shells report
      // it: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The deadline is checked after a waitpid, so a zero timeout still polls once; between polls
    // the loop sleeps 10 ms.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The zero-timeout wait reaps a child that has exited, so running() also records its status.
bool Child::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

namespace {
std::uint16_t free_port(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}
}  // namespace

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Each try connects a fresh socket and closes it; a successful connect means something listens
  // on the port.
  return eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

// The condition is tried at least once, even with a zero timeout, then every 20 ms until it holds
// or the deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A missing file gives an empty string, since the failed stream has nothing to insert.
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // trunc replaces any earlier content of the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string enter_own_network_namespace() {
  // An empty result means success; any other text is the reason the namespace could not be
  // entered.
  if (::geteuid() != 0) return "needs root for a network namespace";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot create a network namespace: ") + std::strerror(errno);
  // A new network namespace has only lo, and it starts down.
  const auto up = run_process({"ip", "link", "set", "lo", "up"});
  if (up.exit_code != 0) return "cannot bring up lo: " + up.err;
  return "";
}

bool have_program(const std::string& name) {
  // An absolute name is checked directly; any other is searched in PATH, or in a default list when
  // PATH is unset.
  if (!name.empty() && name[0] == '/') return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // The sbin directories are searched as well, so programs installed there are found even when
  // PATH leaves them out.
  p += ":/usr/sbin:/sbin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

double process_cpu_seconds(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold spaces or ')', so the fields are split only after the
  // last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  // Fewer than 13 fields after the name gives 0. The tick counts are divided by _SC_CLK_TCK to get
  // seconds: 250 ticks at 100 per second make 2.5 s.
  if (f.size() < 13) return 0;
  // Fields 14 and 15 of the line (utime, stime), counted from the state.
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long process_status_kib(pid_t pid, const std::string& field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // rfind at position 0 tests for a prefix, and the colon keeps a longer field name from
    // matching; stol skips the spaces and stops at " kB", so "VmRSS:    1234 kB" gives 1234. A
    // missing field gives -1.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

NoFreeDescriptors::NoFreeDescriptors() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  soft_limit_ = limit.rlim_cur;
  // open returns the lowest free descriptor, which shows where the free numbers begin.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) throw std::runtime_error("no descriptor is free already");
  ::close(lowest_free);
  // The soft limit goes to 16 above it, so only a few descriptors need taking: with lowest_free 10
  // the limit becomes 26.
  const rlim_t lowered = static_cast<rlim_t>(lowest_free) + 16;
  // A soft limit already at or below that value is kept.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > lowered) {
    limit.rlim_cur = lowered;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
  }
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      taken_.push_back(fd);
      continue;
    }
    // EMFILE means every descriptor up to the limit is taken, the state this guard is for.
    if (errno == EMFILE) return;
    // Any other failure gives back what was taken and the old soft limit before throwing, since a
    // constructor that throws gets no destructor call.
    const int error = errno;
    for (int taken : taken_) ::close(taken);
    limit.rlim_cur = static_cast<rlim_t>(soft_limit_);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    throw std::runtime_error(std::string("taking descriptors failed: ") + std::strerror(error));
  }
}

NoFreeDescriptors::~NoFreeDescriptors() {
  // Closes every taken descriptor first, then restores the soft limit saved at construction.
  for (int fd : taken_) ::close(fd);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(soft_limit_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

NoNewThreads::NoNewThreads() {
  pthread_attr_t attr;
  // pthread_getattr_default_np reads the attributes pthread_create uses for a thread created
  // without any.
  if (::pthread_getattr_default_np(&attr) != 0) throw std::runtime_error("pthread_getattr_default_np failed");
  ::pthread_attr_getstacksize(&attr, &stack_size_);
  // 64 TiB: more than half of the user address space.
  const int rc = ::pthread_attr_setstacksize(&attr, std::size_t{1} << 46);
  // The new default is installed only when the size was accepted; with it, a thread created
  // without attributes cannot map its stack, so creating one fails.
  if (rc == 0 && ::pthread_setattr_default_np(&attr) != 0) throw std::runtime_error("pthread_setattr_default_np failed");
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_attr_setstacksize failed");
}

NoNewThreads::~NoNewThreads() {
  pthread_attr_t attr;
  // Restores the stack size saved by the constructor; failures are ignored, since a destructor
  // cannot throw.
  if (::pthread_getattr_default_np(&attr) != 0) return;
  ::pthread_attr_setstacksize(&attr, stack_size_);
  ::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
}

}  // namespace pelko::testing
