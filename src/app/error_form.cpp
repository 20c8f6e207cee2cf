/*
 * Formats an Error as one failure line: an OS error with a nonzero code gets its text plus the
 * code, a kind name and the quoted system message; every other error, including one with code 0,
 * is its text alone.
 */
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace pelko::app {
namespace {

const char* kind_name(int code) {
  switch (code) {
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ETIMEDOUT: return "TimedOut";
    default: return "Uncategorized";
  }
}

}  // namespace

std::string failure_line(const Error& e) {
  if (e.kind() == ErrorKind::Os && e.os_code() != 0) {
    char buf[256];
    // The GNU strerror_r returns a pointer to the message, which need not be buf.
    const char* msg = strerror_r(e.os_code(), buf, sizeof buf);
    return fmt::format("{} (Os {{ code: {}, kind: {}, message: {} }})", e.text(), e.os_code(),
                       kind_name(e.os_code()), text::debug_quoted(msg));
  }
  // Any other failure says it all in its text.
  return e.text();
}

}  // namespace pelko::app
