// Short-lived children with captured output: the version and library checks
// of the program and every process the tests run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/spawn.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "support/worker.hpp"

namespace pelko::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunCapture, InputOutputEnvironmentAndExitCode) {
  CaptureOptions options;
  options.search_path = true;
  options.env = {{"PELKO_SPAWN_TEST", "value"}, {"HOME", std::nullopt}};
  // 1 MiB in and out at once: the input is written while the output is read.
  options.stdin_data = testing::random_bytes<std::string>(1 << 20, 7);
  auto cat = run_capture("cat", {}, 60s, options);
  ASSERT_TRUE(cat) << cat.error().text();
  EXPECT_EQ(cat->exit_code, 0);
  EXPECT_FALSE(cat->timed_out);
  EXPECT_EQ(cat->out, options.stdin_data);

  options.stdin_data.clear();
  auto sh = run_capture("sh", {"-c", "echo \"$PELKO_SPAWN_TEST ${HOME:-unset}\"; echo oops >&2; exit 3"}, 60s, options);
  ASSERT_TRUE(sh) << sh.error().text();
  EXPECT_EQ(sh->out, "value unset\n");
  EXPECT_EQ(sh->err, "oops\n");
  EXPECT_EQ(sh->exit_code, 3);

  // Without the PATH search a bare name is not a program.
  options.search_path = false;
  EXPECT_FALSE(run_capture("sh", {"-c", "true"}, 60s, options));
}

TEST(RunCapture, TimeLimitAndCaptureCap) {
  auto slow = run_capture("/bin/sleep", {"60"}, 200ms);
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->exit_code, -1);
  EXPECT_EQ(slow->term_signal, SIGKILL);

  // Output beyond the cap is read and dropped: the child is never stuck.
  CaptureOptions capped;
  capped.max_capture = 1000;
  auto loud = run_capture("/bin/sh", {"-c", "head -c 3000000 /dev/zero"}, 60s, capped);
  ASSERT_TRUE(loud) << loud.error().text();
  EXPECT_EQ(loud->exit_code, 0);
  EXPECT_EQ(loud->out.size(), 1000u);
}

// A check runs in a process group of its own, and a process it started goes
// with it: when its time runs out, and when it answers (exits) while that
// process still holds its output open. Such an answer is read with its exit
// code, not taken for a time-out. Each script prints the pid of the process
// it leaves first.
TEST(RunCheck, EndsWhatTheCheckStartedAndReadsAnAnswerWhoseOutputIsHeldOpen) {
  struct Case {
    const char* id;
    std::string script;
    std::chrono::milliseconds limit;
    bool timed_out;
    int exit_code;
    std::string answer;
  };
  const std::string leave = "sleep 603 & echo $!; ";
  const Case cases[] = {
      {"out of time", leave + "exec sleep 60", 1000ms, true, -1, ""},
      {"answer, output held open", leave + "echo 'v0.29.9'; exit 3", 60s, false, 3, "v0.29.9\n"},
      {"answer, output closed", "sleep 603 >/dev/null 2>&1 & echo $!; echo 'v0.30.0'", 60s, false, 0, "v0.30.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto run = run_check("/bin/sh", {"-c", c.script}, c.limit);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->timed_out, c.timed_out);
    EXPECT_EQ(run->exit_code, c.exit_code);
    const text::MillisecondSetting limit{c.limit, false, true};
    const auto why = check_gave_no_answer(run, "PELKO_TEST_MS", limit);
    EXPECT_EQ(why.has_value(), c.timed_out);
    if (why) {
      EXPECT_EQ(*why, "did not finish within 1000 ms (PELKO_TEST_MS sets the limit)");
    }
    // A shell that did not get as far as its first line before the time
    // was up has left nothing.
    const auto newline = run->out.find('\n');
    if (newline == std::string::npos && c.timed_out) continue;
    ASSERT_NE(newline, std::string::npos) << run->out;
    EXPECT_EQ(run->out.substr(newline + 1), c.answer);
    const auto left = static_cast<std::uint32_t>(std::stoul(run->out.substr(0, newline)));
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(left); }, testing::kPatience)) << left;
    if (testing::process_alive(left)) ::kill(static_cast<pid_t>(left), SIGKILL);
  }
  // No answer either: a check that cannot be run, or that a signal ended.
  const text::MillisecondSetting limit{60s, false, false};
  auto missing = run_check("/nonexistent/check", {}, 60s);
  EXPECT_EQ(check_gave_no_answer(missing, "PELKO_TEST_MS", limit),
            "could not be run: No such file or directory (os error 2)");
  auto killed = run_check("/bin/sh", {"-c", "kill -KILL $$"}, 60s);
  EXPECT_EQ(check_gave_no_answer(killed, "PELKO_TEST_MS", limit), "was killed from outside (SIGKILL)");
  auto ended = run_check("/bin/sh", {"-c", "kill -TERM $$"}, 60s);
  EXPECT_EQ(check_gave_no_answer(ended, "PELKO_TEST_MS", limit), "ended with signal 15 (Terminated)");
}

// A detached child gets the descriptor handed to it as its descriptor 3
// under any open-file limit that leaves room for the copy made on the way,
// not only above 10. The spawn runs in a process of its own whose limit the
// test lowers: 8, with 0 to 4 open (the pipe is 3 and 4).
TEST(SpawnDetached, HandsDescriptorThreeUnderALowOpenFileLimit) {
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    ::close_range(3, ~0U, 0);
    int report[2];
    const struct rlimit low {8, 8};
    if (::pipe2(report, O_CLOEXEC) != 0 || ::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
    // No shell: its redirections too copy descriptors to 10 and above.
    auto child = spawn_detached({"/bin/cp", {"/proc/sys/kernel/ostype", "/dev/fd/3"}, {}, -1, report[1]});
    if (!child) {
      std::fprintf(stderr, "%s\n", child.error().text().c_str());
      ::_exit(11);
    }
    ::close(report[1]);
    char got[16] = {};
    const bool handed = ::read(report[0], got, sizeof got) == 6 && std::string(got) == "Linux\n";
    ::waitpid(child.value(), nullptr, 0);
    ::_exit(handed ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pelko::platform
