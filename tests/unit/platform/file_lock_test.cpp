// Whole-file locks between processes, and the removal of a lock file by its
// holder while others wait for it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"
#include "support/test_support.hpp"

namespace pelko::platform {
namespace {

namespace fs = std::filesystem;

// True when /proc/locks shows a locker waiting for the file with inode `ino`.
bool someone_waits_for(ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// A holder removes the lock file while a second locker has it open and waits:
// the second one then holds the file at the path (made anew), not the removed
// one, so that a third locker is refused while it holds.
TEST(FileLock, RemovedWhileAnotherWaitsStaysOneHolder) {
  testing::TempDir tmp;
  const fs::path path = tmp.path() / "worker.lock";
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(first && *first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  std::optional<Result<FileLock>> second;
  std::thread waiter([&] { second.emplace(FileLock::acquire(path)); });
  ASSERT_TRUE(testing::eventually([&] { return someone_waits_for(st.st_ino); }, testing::kPatience));
  (*first)->remove_and_release();
  waiter.join();
  ASSERT_TRUE(second && *second) << (second ? second->error().text() : "");
  EXPECT_TRUE((*second)->held());

  EXPECT_TRUE(fs::exists(path));
  auto third = FileLock::try_acquire(path);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->has_value());

  (*second)->remove_and_release();
  EXPECT_FALSE(fs::exists(path));
  auto fourth = FileLock::try_acquire(path);
  ASSERT_TRUE(fourth && *fourth);
}

}  // namespace
}  // namespace pelko::platform
