#include "common/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelko {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

bool is_local_resource_error(int os_code) noexcept {
  switch (os_code) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EIO:
      return true;
    default:
      return false;
  }
}

bool is_local_resource_error(const Error& e) noexcept { return is_local_resource_error(e.os_code()); }

Error Error::os(int code) { return Error(ErrorKind::Os, os_error_text(code), code); }

Error Error::os(int code, std::string_view context) {
  return Error(ErrorKind::Os, fmt::format("{}: {}", context, os_error_text(code)), code);
}

Error coded_error_json(std::string_view code) {
  nlohmann::json j;
  j["code"] = std::string(code);
  return Error::other(j.dump());
}

}  // namespace pelko
