// Executables shipped beside this program, found by name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/sidecar.hpp"
#include "support/test_support.hpp"

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

void write_executable(const fs::path& p, unsigned mode = 0755) {
  fs::create_directories(p.parent_path());
  testing::write_file(p, "#!/bin/sh\nexit 0\n");
  ::chmod(p.c_str(), mode);
}

TEST(Sidecar, PlainNamesBesideThenInBinaries) {
  testing::TempDir dir;
  const fs::path host = dir.path() / "host-app";
  testing::write_file(host, "");
  const std::string triple = "xray-" + std::string(kTargetTriple);

  // Nothing yet: a folder of that name and a file that may not be run do not count.
  fs::create_directories(dir.path() / "xray");
  write_executable(dir.path() / "binaries" / "xray", 0644);
  auto missing = locate_plain_sidecar_from("xray", host);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to locate 'xray' executable. Searched in: " + dir.path().string() + ", " +
                                        (dir.path() / "binaries").string());

  write_executable(dir.path() / "binaries" / triple);
  EXPECT_EQ(locate_plain_sidecar_from("xray", host).value(), dir.path() / "binaries" / triple);
  write_executable(dir.path() / "binaries" / "xray");
  EXPECT_EQ(locate_plain_sidecar_from("xray", host).value(), dir.path() / "binaries" / "xray");
  write_executable(dir.path() / triple);
  auto all = find_sidecar_executables("xray", plain_sidecar_names("xray"), host);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<fs::path>{dir.path() / triple, dir.path() / "binaries" / "xray",
                                         dir.path() / "binaries" / triple}));

  // A running executable with the name is the executable itself; a stem in
  // another case is not.
  EXPECT_EQ(locate_plain_sidecar_from("xray", dir.path() / "xray.bin").value(), dir.path() / "xray.bin");
  EXPECT_EQ(locate_plain_sidecar_from("xray", dir.path() / "Xray").value(), dir.path() / triple);
  EXPECT_FALSE(locate_plain_sidecar_from("xray", fs::path("xray-host")));
}

TEST(Sidecar, SearchFoldersAreUnique) {
  std::vector<fs::path> list;
  push_unique_path(list, "/a/b");
  push_unique_path(list, "/a/./b");
  push_unique_path(list, "/a/B");
  EXPECT_EQ(list, (std::vector<fs::path>{"/a/b", "/a/B"}));
  EXPECT_EQ(sidecar_search_dirs("/opt/app"), (std::vector<fs::path>{"/opt/app", "/opt/app/binaries"}));
}

}  // namespace
}  // namespace pelko::platform
