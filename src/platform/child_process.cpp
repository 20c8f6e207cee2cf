#include "platform/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace pelko::platform {
namespace {

// Between fork and exec only async-signal-safe calls: report `err` on the
// pipe and leave.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, pid_t parent,
                             int report_fd) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
  // The parent may have ended before the death signal was armed.
  if (::getppid() != parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0) child_fail(report_fd, errno);
  if (null_fd != 0) {
    if (::dup2(null_fd, 0) < 0) child_fail(report_fd, errno);
    ::close(null_fd);
  }
  // Nothing but the three standard streams goes across (the report pipe
  // closes itself at exec).
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  ::execve(program, argv, envp);
  child_fail(report_fd, errno);
}

}  // namespace

Result<OwnedChild> OwnedChild::start(const OwnedChildSpawn& spec) {
  std::vector<std::string> argv{spec.program.string()};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  auto env = child_environment(spec.env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  const std::string program = spec.program.string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::os(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error::os(e);
  }
  if (pid == 0) {
    ::close(report[0]);
    exec_child(program.c_str(), c_argv.data(), c_env.data(), parent, report[1]);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::os(child_errno);
  }
  return OwnedChild(pid);
}

OwnedChild::~OwnedChild() { kill_and_reap(); }

OwnedChild::OwnedChild(OwnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Result<std::optional<int>> OwnedChild::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return Error::os(ECHILD);
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return Error::os(errno);
  if (w == 0) return std::optional<int>{};
  status_ = status;
  return status_;
}

void OwnedChild::kill_and_reap() noexcept {
  if (pid_ <= 0) return;
  if (!status_) {
    // Not reaped yet, so the pid still names our child (a zombie at worst).
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  status_.reset();
}

}  // namespace pelko::platform
