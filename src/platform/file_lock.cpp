#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pelko::platform {
namespace {

Result<int> open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::os(errno);
  return fd;
}

// True when the locked file is still the one at `path`: a holder that
// removed it before our lock came through leaves us a lock nobody else sees.
bool still_at_path(int fd, const std::filesystem::path& path) {
  struct stat locked {};
  struct stat named {};
  if (::fstat(fd, &locked) != 0 || locked.st_nlink == 0) return false;
  if (::lstat(path.c_str(), &named) != 0) return false;
  return locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

// Opens and locks `path` (waiting, or only when free now); nullopt when it is
// held elsewhere. A file removed under the lock is opened again.
Result<std::optional<int>> lock_path(const std::filesystem::path& path, bool wait) {
  for (;;) {
    auto fd = open_lock_file(path);
    if (!fd) return fd.error();
    while (::flock(*fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(*fd);
      if (!wait && e == EWOULDBLOCK) return std::optional<int>{};
      return Error::os(e);
    }
    if (still_at_path(*fd, path)) return std::optional<int>(*fd);
    ::close(*fd);
  }
}

}  // namespace

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::release() noexcept {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

void FileLock::remove_and_release() noexcept {
  if (fd_ < 0) return;
  if (still_at_path(fd_, path_)) ::unlink(path_.c_str());
  release();
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto fd = lock_path(path, /*wait=*/true);
  if (!fd) return fd.error();
  return FileLock(**fd, path);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = lock_path(path, /*wait=*/false);
  if (!fd) return fd.error();
  if (!*fd) return std::optional<FileLock>{};
  return std::optional<FileLock>(FileLock(**fd, path));
}

}  // namespace pelko::platform
