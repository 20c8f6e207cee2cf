#pragma once
// Advisory whole-file locks between processes (flock). The lock file is
// created with mode 0600 when missing. A holder may remove it as it lets go
// (remove_and_release): a locker that meanwhile opened the removed file finds
// it gone once it gets the lock, and locks the file now at the path instead,
// so that two holders never hold the lock at once.

#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace pelko::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits for the exclusive lock.
  static Result<FileLock> acquire(const std::filesystem::path& path);
  // Takes the exclusive lock only when it is free now; nullopt when another
  // holder has it, an error when the file cannot be opened.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

  bool held() const noexcept { return fd_ >= 0; }
  void release() noexcept;
  // Removes the lock file while the lock is still held, then releases it.
  void remove_and_release() noexcept;

 private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace pelko::platform
