#include "app/startup.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"

namespace pelko::app {

void clear_proxy_environment() {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    if (std::getenv(name) != nullptr) ::unsetenv(name);
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || std::strcmp(value, "*") != 0) ::setenv(name, "*", 1);
  }
}

void set_process_priority() {
  // A worker asks for nice -5, a little ahead of ordinary programs; without
  // the privilege to raise its priority it keeps the nice value it has.
  constexpr int kNice = -5;
  errno = 0;
  const int before = ::getpriority(PRIO_PROCESS, 0);
  const int read_error = errno;
  if (::setpriority(PRIO_PROCESS, 0, kNice) == 0) {
    LOG_INFO(log::target::app, "Set process nice value to {} (was {})", kNice,
             read_error == 0 ? std::to_string(before) : std::string("unknown"));
  } else {
    const int e = errno;
    LOG_DEBUG(log::target::app, "Could not set process nice value to {}: {}; it stays {}", kNice, Error::os(e).text(),
              read_error == 0 ? std::to_string(before) : std::string("unknown"));
  }
}

std::optional<Error> build_runtime() {
  try {
    runtime();
    return std::nullopt;
  } catch (const Error& e) {
    return e;
  }
}

namespace {

std::optional<Error> missing_descriptors(std::size_t needed, std::string_view worker) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) {
    return std::nullopt;
  }
  return Error::os(EMFILE, fmt::format("the open-file limit ({}) is below the {} file descriptors {} needs",
                                       limit.rlim_cur, needed, worker));
}

}  // namespace

std::optional<Error> missing_worker_descriptors() {
  return missing_descriptors(3 * (default_event_loops() + 1) + 40, "a proxy worker");
}

std::optional<Error> missing_xray_worker_descriptors() {
  return missing_descriptors(kXrayWorkerDescriptors, "an Xray worker");
}

int start_report_fd() {
  const char* given = std::getenv(kStartReportFdVariable);
  if (given == nullptr || std::string_view(given) != "3") return -1;
  struct stat st {};
  if (::fstat(3, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  return 3;
}

void report_start_failure(int fd, std::string_view text) {
  if (fd < 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the starter has gone: nobody to tell
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void exit_process(int code) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace pelko::app
