// proxy start's library check against real child processes: stand-ins for
// the worker executable that answer --check-libraries as the real check
// would, or end the way a damaged library, a starved machine or a kill from
// outside ends it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/library_check.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace pelko::app {
namespace {

using namespace std::chrono_literals;

// A start fails only when the check shows a library unusable; an answer
// that proves nothing about the files lets it go on with a warning.
TEST(LibraryCheck, FailsOnlyOnEvidenceAndOtherwiseWarns) {
  testing::TempDir tmp;
  const std::filesystem::path worker = tmp.path() / "pelko-proxy";
  struct Case {
    std::string check;  // shell commands run for --check-libraries
    std::chrono::milliseconds limit;
    std::optional<std::string> problem;
    std::string warning;  // empty: no warning
    // Where the limit came from: PELKO_PROXY_LIBRARY_CHECK_MS, the default
    // for a text that was not taken, the default for an unset setting.
    enum { Set, Ignored, Unset } source = Set;
  };
  const std::string open = "echo 'open libstandin.so.1'; ";
  const std::vector<Case> cases = {
      {"echo 'open libstandin.so.1'; exit 0", 60s, std::nullopt, ""},
      // Evidence: a missing file or function, named by the check itself.
      {open + "echo 'fail cannot use libstandin.so.1: undefined symbol: standin_call'; exit 1", 60s,
       "cannot use libstandin.so.1: undefined symbol: standin_call", ""},
      // Evidence: a fault while the loader maps the library it named.
      {open + "kill -BUS $$", 60s,
       "cannot use libstandin.so.1: opening it ended with signal 7 (Bus error); the file may be damaged", ""},
      {open + "kill -SEGV $$", 60s,
       "cannot use libstandin.so.1: opening it ended with signal 11 (Segmentation fault); the file may be damaged", ""},
      // No evidence: the start goes on, and the log says why.
      {open + "exec sleep 60", 300ms, std::nullopt,
       "did not finish within 300 ms (PELKO_PROXY_LIBRARY_CHECK_MS sets the limit)"},
      {"exec sleep 60", 300ms, std::nullopt,
       "did not finish within 300 ms (PELKO_PROXY_LIBRARY_CHECK_MS sets the limit)"},
      {"exec sleep 60", 300ms, std::nullopt,
       "did not finish within 300 ms (the default: PELKO_PROXY_LIBRARY_CHECK_MS was ignored)", Case::Ignored},
      {"exec sleep 60", 300ms, std::nullopt,
       "did not finish within 300 ms (the default; PELKO_PROXY_LIBRARY_CHECK_MS changes it)", Case::Unset},
      {open + "kill -KILL $$", 60s, std::nullopt, "was killed from outside (SIGKILL)"},
      {open + "kill -TERM $$", 60s, std::nullopt, "ended with signal 15 (Terminated)"},
      {"kill -BUS $$", 60s, std::nullopt, "ended with signal 7 (Bus error) before it opened a library"},
      {open + "exit 3", 60s, std::nullopt, "ended with exit code 3 without naming a problem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    testing::write_file(worker, "#!/bin/sh\nulimit -c 0\n" + c.check + "\n");
    ::chmod(worker.c_str(), 0755);
    testing::LogCapture log;
    EXPECT_EQ(libraries_problem(worker, {c.limit, c.source == Case::Ignored, c.source == Case::Set}), c.problem);
    const auto warnings = log.matching("Library check gave no answer: " + worker.string() + " --check-libraries ");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << log.text();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_NE(warnings[0].find(" WARN "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.warning + "; the start goes on without it"), std::string::npos) << warnings[0];
    // A library is named only on evidence.
    EXPECT_EQ(warnings[0].find("libstandin"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("damaged"), std::string::npos) << warnings[0];
  }
  // A worker executable that cannot be run is no evidence either.
  testing::LogCapture log;
  EXPECT_EQ(libraries_problem(tmp.path() / "missing", {60s}), std::nullopt);
  EXPECT_TRUE(log.contains("--check-libraries could not be run: ")) << log.text();
}

// The real check of the built program passes on this machine.
TEST(LibraryCheck, TheBuiltProgramPassesItsOwnCheck) {
  testing::LogCapture log;
  EXPECT_EQ(libraries_problem(testing::binary_path(), {600s}), std::nullopt);
  EXPECT_FALSE(log.contains("Library check")) << log.text();
}

}  // namespace
}  // namespace pelko::app
