#pragma once
// Helpers shared by the tests: temporary folders, child processes started
// and stopped by pid, loopback ports.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelko::testing {

// How long a test waits for something that must happen (an answer, a
// connection, a process's end, a file): only a failing test waits this long,
// so it leaves room for a fully loaded machine with sanitizers.
inline constexpr std::chrono::seconds kPatience{60};

// A fresh folder below $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The built pelko-proxy executable ($PELKO_BINARY).
std::filesystem::path binary_path();
// The source tree ($PELKO_SOURCE_DIR).
std::filesystem::path source_dir();

struct RunResult {
  int exit_code = -1;  // -1: killed by a signal or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt: remove the variable
  std::string stdin_data;
  std::chrono::milliseconds timeout{kPatience};
};

// Runs argv[0] with the rest as arguments, waits for it (killing it after the
// timeout), and returns its exit code and output.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child process that runs in the background and is killed (SIGKILL) and
// reaped at the end unless it has ended already.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const RunOptions& options = {},
        const std::optional<std::filesystem::path>& output = std::nullopt);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  pid_t pid() const { return pid_; }
  // Sends a signal; the child is still reaped by wait() or the destructor.
  void signal(int sig) const;
  // Waits up to `timeout` for the child to end; its exit code, or nullopt.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();
// True once a TCP connect to 127.0.0.1:port succeeds within `timeout`.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);
// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// True when the program is installed (found on PATH or as an absolute path).
bool have_program(const std::string& name);

// Moves this process, and all it starts from now on, into a network namespace
// of its own with only the loopback interface, up. Call it before any thread
// starts (a namespace belongs to the calling thread). Returns why it could not
// (needs root), or "" when it did.
std::string enter_own_network_namespace();

// A process's processor time (user and system, all its threads) in seconds,
// from /proc/<pid>/stat; 0 when it cannot be read.
double process_cpu_seconds(pid_t pid);
// A "<field>:" line of /proc/<pid>/status (VmRSS, RssAnon, ...) in KiB; -1
// when absent.
long process_status_kib(pid_t pid, const std::string& field);

// While one lives, this process can open no new descriptor: its soft
// open-file limit is lowered to a little above the descriptors open now and
// every one left below it is taken, so that the next open, socket or accept
// fails with EMFILE ("Too many open files"). The descriptors and the limit
// are given back when it goes.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  ~NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  std::uint64_t soft_limit_ = 0;
  std::vector<int> taken_;
};

// While one lives, no new thread of this process can be created: every new
// thread would ask for a stack larger than the address space. Threads that
// run already go on.
class NoNewThreads {
 public:
  NoNewThreads();
  ~NoNewThreads();
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  std::size_t stack_size_ = 0;
};

}  // namespace pelko::testing
