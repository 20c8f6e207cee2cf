#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "common/random.hpp"
#include "common/text.hpp"

namespace pelko::fsx {
namespace {

// At most kMaxTempSuffixBytes with the ".tmp-" in front.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}.{}.{:x}", ::getpid(), counter.fetch_add(1), random_value<std::uint32_t>());
}

std::string random_letters(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  SystemRandom random;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kAlphabet[pick(random)];
  return out;
}

std::filesystem::path temp_path(const std::filesystem::path& target, std::string_view prefix) {
  if (prefix.empty()) {
    std::filesystem::path tmp = target;
    tmp += ".tmp-" + unique_suffix();
    return tmp;
  }
  return target.parent_path() / (std::string(prefix) + random_letters(6));
}

// Creates the temporary file, trying other names while a name is taken.
Result<std::pair<int, std::filesystem::path>> create_temp(const std::filesystem::path& target,
                                                          const AtomicWriteOptions& options) {
  for (int attempt = 0;; ++attempt) {
    auto tmp = temp_path(target, options.temp_prefix);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
    if (fd >= 0) return std::make_pair(fd, std::move(tmp));
    const int e = errno;
    if (e != EEXIST || attempt >= 100) {
      return Error(ErrorKind::Os, os_error_text(e) + " at path " + text::utf8_lossy(tmp.string()), e);
    }
  }
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return Error(ErrorKind::WriteZero, "failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options) {
  auto created = create_temp(target, options);
  if (!created) return created.error();
  const auto [fd, tmp] = std::move(created).value();
  // The umask may have taken bits away; set the mode exactly.
  ::fchmod(fd, options.mode);
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written;
  }
  if (options.fsync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::os(e);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::os(e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::os(e);
  }
  return {};
}

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::os(ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_private_dirs(dir.parent_path());
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::os(errno);
  return {};
}

}  // namespace pelko::fsx
