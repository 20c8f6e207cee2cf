#pragma once
// Advisory whole-file locks between processes (flock). The lock file is
// created with mode 0600 when missing and never removed.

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

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pelko::platform
