// Whole-file reads of outside files: regular files only, bounded, never
// blocking on what stands at the path.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/file_read.hpp"
#include "support/test_support.hpp"

namespace pelko::fsx {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, ReadsRegularFilesUpToTheLimit) {
  testing::TempDir dir;
  const auto file = dir.path() / "f";
  testing::write_file(file, std::string(1000, 'x'));
  EXPECT_EQ(read_regular_file(file, 1000).value(), std::string(1000, 'x'));
  auto over = read_regular_file(file, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(over.error().text(), "file is larger than 999 bytes");

  const auto empty = dir.path() / "empty";
  testing::write_file(empty, "");
  EXPECT_EQ(read_regular_file(empty, 0).value(), "");

  // A large size is refused from the file's size alone (a sparse file, nothing read).
  const auto sparse = dir.path() / "sparse";
  testing::write_file(sparse, "");
  fs::resize_file(sparse, (std::uintmax_t{1} << 20) + 1);
  auto big = read_regular_file(sparse, std::size_t{1} << 20);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "file is larger than 1 MiB");
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  const auto real = dir.path() / "real";
  testing::write_file(real, "{}");
  fs::create_symlink(real, dir.path() / "link");
  EXPECT_EQ(read_regular_file(dir.path() / "link", 10).value(), "{}");
  auto refused = read_regular_file(dir.path() / "link", 10, Links::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), ELOOP);
  EXPECT_EQ(read_regular_file(real, 10, Links::Refuse).value(), "{}");

  EXPECT_EQ(read_regular_file(dir.path() / "missing", 10).error().os_code(), ENOENT);
  EXPECT_EQ(read_regular_file(dir.path(), 10).error().os_code(), EISDIR);

  // A FIFO without a writer would block an ordinary open for ever.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& odd : {fifo, fs::path("/dev/null")}) {
    auto r = read_regular_file(odd, 10);
    ASSERT_FALSE(r) << odd;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(r.error().text(), "file is not a regular file");
  }
}

}  // namespace
}  // namespace pelko::fsx
