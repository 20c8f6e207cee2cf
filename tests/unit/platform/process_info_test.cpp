#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/process_info.hpp"
#include "support/test_support.hpp"

namespace pelko {
namespace {

using namespace platform;
using namespace std::chrono_literals;

// The start time as an independent reader computes it from /proc.
std::string python_start_time(pid_t pid) {
  const char* script =
      "import os,sys\n"
      "s=open('/proc/%s/stat' % sys.argv[1]).read()\n"
      "f=s[s.rindex(')')+2:].split()\n"
      "bt=[int(l.split()[1]) for l in open('/proc/stat') if l.startswith('btime ')][0]\n"
      "print(bt+int(f[19])//os.sysconf('SC_CLK_TCK'))\n";
  auto r = testing::run_process({"python3", "-c", script, std::to_string(pid)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
}

TEST(ProcessInfo, StartTimeOfLiveProcessesMatchesProc) {
  auto own = process_start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_EQ(std::to_string(*own), python_start_time(::getpid()));
  EXPECT_EQ(process_start_time(static_cast<std::uint32_t>(::getpid())), own);

  const auto spawned_at = static_cast<std::uint64_t>(std::time(nullptr));
  testing::Child child({"sleep", "30"});
  auto t = process_start_time_with_retries(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(t);
  EXPECT_EQ(std::to_string(*t), python_start_time(child.pid()));
  // Whole seconds since the epoch (a boot-time clock or tick count would be far off).
  EXPECT_LE(*t, spawned_at + 60);
  EXPECT_GE(*t + 2, spawned_at);

  auto args = process_cmdline(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_FALSE(runs_own_executable(static_cast<std::uint32_t>(child.pid())));
  EXPECT_TRUE(process_executable(static_cast<std::uint32_t>(child.pid())));
}

// A look at a live process that this process cannot make for want of
// descriptors says so, rather than an answer that a caller would read as
// gone (nothing) or as another process (a start time of 0). A pid that no
// process has is gone all the same (the kernel says so without /proc). With
// descriptors free, the look answers as process_start_time does.
TEST(ProcessInfo, ALookWithoutDescriptorsSaysSo) {
  testing::Child child({"sleep", "30"});
  const auto live = static_cast<std::uint32_t>(child.pid());
  const auto known = process_start_time_with_retries(live);
  ASSERT_TRUE(known);
  pid_t reaped_pid = ::fork();
  ASSERT_GE(reaped_pid, 0);
  if (reaped_pid == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(reaped_pid, &status, 0), reaped_pid);
  const auto reaped = static_cast<std::uint32_t>(reaped_pid);
  for (const bool descriptors_free : {true, false}) {
    SCOPED_TRACE(descriptors_free ? "descriptors free" : "no descriptor free");
    std::optional<testing::NoFreeDescriptors> none;
    if (!descriptors_free) none.emplace();
    auto look = look_up_process_start_time(live);
    if (descriptors_free) {
      ASSERT_TRUE(look);
      EXPECT_EQ(*look, known);
    } else {
      ASSERT_FALSE(look);
      EXPECT_EQ(look.error().os_code(), EMFILE);
      EXPECT_EQ(look.error().text(), "Too many open files (os error 24)");
    }
    look = look_up_process_start_time(reaped);
    ASSERT_TRUE(look);
    EXPECT_EQ(*look, std::nullopt);
  }
}

TEST(ProcessInfo, ZombieAndReapedChildrenCountAsGone) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  const auto upid = static_cast<std::uint32_t>(pid);
  ASSERT_TRUE(testing::eventually([&] { return proc_state(pid) == 'Z'; }, testing::kPatience));
  EXPECT_EQ(process_start_time(upid), std::nullopt);
  EXPECT_EQ(process_cmdline(upid), std::nullopt);
  EXPECT_FALSE(runs_own_executable(upid));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(process_start_time(upid), std::nullopt);

  // A process that never shows up: all 25 tries, about 250 ms.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(process_start_time_with_retries(upid), std::nullopt);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 10s);
}

TEST(ProcessInfo, ForkedCopyRunsOwnExecutable) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(runs_own_executable(static_cast<std::uint32_t>(pid)));
  EXPECT_EQ(process_executable_identity(static_cast<std::uint32_t>(pid)), file_identity("/proc/self/exe"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(runs_own_executable(static_cast<std::uint32_t>(pid)));
}

TEST(ProcessInfo, ThreadsAndOutOfRangeIdsNameNoProcess) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!stop) std::this_thread::sleep_for(5ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(process_start_time(static_cast<std::uint32_t>(tid.load())), std::nullopt);
  stop = true;
  worker.join();

  for (std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(is_valid_pid(pid));
    EXPECT_EQ(process_start_time(pid), std::nullopt) << pid;
    EXPECT_EQ(process_cmdline(pid), std::nullopt);
    EXPECT_EQ(process_executable_identity(pid), std::nullopt);
    EXPECT_FALSE(runs_own_executable(pid));
  }
  EXPECT_TRUE(is_valid_pid(1));
  EXPECT_TRUE(is_valid_pid(0x7FFFFFFF));
}

}  // namespace
}  // namespace pelko
