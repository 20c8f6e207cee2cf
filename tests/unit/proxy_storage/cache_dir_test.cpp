#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proxy_storage/cache_dir.hpp"
#include "storage_fixture.hpp"
#include "support/test_support.hpp"

namespace pelko {
namespace {

namespace fs = std::filesystem;
using testing::RunOptions;
using testing::TempDir;

// Runs the probe (optionally a copy of it at `probe`) with exactly these
// cache-related variables, returning its output lines.
std::vector<std::string> probe_lines(const std::map<std::string, std::optional<std::string>>& vars,
                                     const fs::path& probe = RECORDS_PROBE,
                                     const std::vector<std::string>& args = {"cache-dir"}) {
  RunOptions opts;
  for (const char* name : {"VIVEZIVIVAZI_CACHE_DIR", "VIVEZIVIVAZI_DATA_ROOT", "XDG_CACHE_HOME"}) {
    opts.env[name] = std::nullopt;
  }
  for (const auto& [k, v] : vars) opts.env[k] = v;
  std::vector<std::string> argv{probe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::run_process(argv, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    auto nl = r.out.find('\n', pos);
    if (nl == std::string::npos) nl = r.out.size();
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

TEST(CacheDir, EnvironmentOverridesInOrder) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string cache;
    std::string workers;
  };
  const std::vector<Case> cases = {
      // The explicit cache directory wins and gets nothing appended.
      {{{"VIVEZIVIVAZI_CACHE_DIR", "/c/d"}, {"VIVEZIVIVAZI_DATA_ROOT", "/x"}}, "/c/d", "/c/d/proxy_workers"},
      // Empty: folders resolve against the current directory.
      {{{"VIVEZIVIVAZI_CACHE_DIR", ""}, {"VIVEZIVIVAZI_DATA_ROOT", "/x"}}, "", "proxy_workers"},
      {{{"VIVEZIVIVAZI_CACHE_DIR", "rel/c"}}, "rel/c", "rel/c/proxy_workers"},
      // Not UTF-8 counts as unset.
      {{{"VIVEZIVIVAZI_CACHE_DIR", "/bad\xff"}, {"VIVEZIVIVAZI_DATA_ROOT", "/x"}}, "/x/cache", "/x/cache/proxy_workers"},
      {{{"VIVEZIVIVAZI_DATA_ROOT", "/x"}}, "/x/cache", "/x/cache/proxy_workers"},
      {{{"VIVEZIVIVAZI_DATA_ROOT", "/x/"}}, "/x/cache", "/x/cache/proxy_workers"},
      // An empty data root counts as unset.
      {{{"VIVEZIVIVAZI_DATA_ROOT", ""}, {"XDG_CACHE_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/Vesk", "/xdg/Vesk/proxy_workers"},
      {{{"HOME", "/h"}}, "/h/.cache/Vesk", "/h/.cache/Vesk/proxy_workers"},
      // A relative XDG folder is ignored.
      {{{"XDG_CACHE_HOME", "xdg"}, {"HOME", "/h"}}, "/h/.cache/Vesk", "/h/.cache/Vesk/proxy_workers"},
  };
  for (const auto& c : cases) {
    auto lines = probe_lines(c.env);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.cache) << "expected " << c.cache;
    EXPECT_EQ(lines[1], c.workers);
  }
}

TEST(CacheDir, PortableMarkersBesideTheExecutable) {
  TempDir tmp;
  const fs::path app = tmp.path() / "app";
  fs::create_directories(app);
  const fs::path probe = app / "records_probe";
  fs::copy_file(RECORDS_PROBE, probe);
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", "/h"}};
  const std::string portable = (app / "cache").string();

  // No marker, a directory named like one, a dangling link: not portable.
  EXPECT_EQ(probe_lines(env, probe)[0], "/h/.cache/Vesk");
  fs::create_directory(app / ".portable");
  fs::create_symlink(app / "missing", app / "Vesk.portable");
  EXPECT_EQ(probe_lines(env, probe)[0], "/h/.cache/Vesk");
  EXPECT_FALSE(proxy_storage::detect_portable_root(probe));

  // A link to a regular file counts; so does the plain file.
  testing::write_file(app / "missing", "");
  EXPECT_EQ(probe_lines(env, probe)[0], portable);
  fs::remove(app / "Vesk.portable");
  fs::remove(app / ".portable");
  testing::write_file(app / ".portable", "");
  EXPECT_EQ(probe_lines(env, probe)[0], portable);
  testing::write_file(app / "Vesk.portable", "");
  EXPECT_EQ(probe_lines(env, probe)[0], portable);
  EXPECT_EQ(proxy_storage::detect_portable_root(probe), app);

  // The environment still wins over the marker.
  EXPECT_EQ(probe_lines({{"VIVEZIVIVAZI_DATA_ROOT", "/d"}}, probe)[0], "/d/cache");
}

TEST(CacheDir, MarkerIsLookedAtOncePerProcess) {
  TempDir tmp;
  const fs::path probe = tmp.path() / "records_probe";
  fs::copy_file(RECORDS_PROBE, probe);
  auto lines = probe_lines({{"HOME", "/h"}}, probe, {"cache-dir-twice", (tmp.path() / ".portable").string()});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "/h/.cache/Vesk");
  EXPECT_EQ(lines[1], "/h/.cache/Vesk");
  // A new process sees it.
  EXPECT_EQ(probe_lines({{"HOME", "/h"}}, probe)[0], (tmp.path() / "cache").string());
}

TEST(CacheDir, EnvironmentIsReadOnEveryCall) {
  TempDir a;
  TempDir b;
  {
    testing::ScopedEnv env("VIVEZIVIVAZI_CACHE_DIR", a.path().string());
    EXPECT_EQ(proxy_storage::cache_dir(), a.path());
    EXPECT_EQ(proxy_storage::traffic_stats_dir(), a.path() / "traffic_stats");
  }
  testing::ScopedEnv env("VIVEZIVIVAZI_CACHE_DIR", b.path().string());
  EXPECT_EQ(proxy_storage::proxy_workers_dir(), b.path() / "proxy_workers");
}

}  // namespace
}  // namespace pelko
