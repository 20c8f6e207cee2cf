// Short-lived children with captured output: the version probes of the
// program and every process the tests run.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/spawn.hpp"
#include "support/sockets.hpp"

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

}  // namespace
}  // namespace pelko::platform
