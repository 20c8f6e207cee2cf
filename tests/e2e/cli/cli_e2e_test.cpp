// The built executable, run as a caller would.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/test_support.hpp"

namespace pelko {
namespace {

using testing::run_process;

std::string bin() { return testing::binary_path().string(); }

TEST(CliE2E, VersionNoCommandAndUsageErrors) {
  auto v = run_process({bin(), "--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "pelko-proxy v0.30.0\n");

  auto none = run_process({bin()}, {.env = {{"PELKO_PROXY_LOG_STYLE", "never"}}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(std::regex_search(
      none.err, std::regex(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ERROR pelko_proxy\] No command specified\n$)")))
      << none.err;
  EXPECT_EQ(none.out, "");

  auto bad = run_process({bin(), "proxy", "start", "--port", "x"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("port"), std::string::npos) << bad.err;
}

TEST(CliE2E, DispatchErrorsFollowTheFilter) {
  auto r = run_process({bin(), "proxy-worker", "--id", "x", "Start"},
                       {.env = {{"PELKO_PROXY_LOG", "pelko_proxy=debug"}, {"PELKO_PROXY_LOG_STYLE", "never"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Invalid action for proxy-worker. Use 'start'"), std::string::npos);
  // The action was refused before the priority was touched.
  EXPECT_EQ(r.err.find("nice value"), std::string::npos) << r.err;

  auto silent = run_process({bin(), "proxy"}, {.env = {{"PELKO_PROXY_LOG", "pelko_proxy=off"}}});
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_EQ(silent.err, "");
}

// Upstream URLs are read as browsers read them, so credentials hidden behind
// blanks, missing slashes or an international host are still refused, and
// nothing is written.
TEST(CliE2E, CredentialedUpstreamsAreRefused) {
  testing::TempDir cache;
  for (const char* upstream : {" http://u:p@h.example:1", "http:u:p@h.example:1", "http://u s:p@h.example:1",
                               "http://u:p@bücher.example:1"}) {
    auto r = run_process({bin(), "proxy", "start", "--upstream", upstream},
                         {.env = {{"VIVEZIVIVAZI_CACHE_DIR", cache.path().string()}}});
    EXPECT_EQ(r.exit_code, 2) << upstream;
    EXPECT_EQ(r.err, "Credentialed upstream URLs are not accepted as process arguments\n") << upstream;
    EXPECT_EQ(r.out, "") << upstream;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cache.path())) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

TEST(CliE2E, HelpGoesToStdout) {
  auto r = run_process({bin(), "help", "proxy"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Manage proxy servers"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("start"), std::string::npos);
}

}  // namespace
}  // namespace pelko
