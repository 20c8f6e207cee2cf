/*
 * Binds by index first and falls back to binding by the interface's name only when the kernel
 * reports ENOPROTOOPT for that option; any other failure is returned at once.
 */
#include "platform/socket_pin.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef SO_BINDTOIFINDEX
// Defined when the headers lack it, so the index form is always tried first.
#define SO_BINDTOIFINDEX 62
#endif

namespace pelko::platform {

Result<void> bind_socket_to_interface(int fd, std::uint32_t if_index) {
  int index = static_cast<int>(if_index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
  if (errno != ENOPROTOOPT) return Error::os(errno);
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(if_index, name) == nullptr) return Error::os(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    return Error::os(errno);
  }
  return {};
}

}  // namespace pelko::platform
