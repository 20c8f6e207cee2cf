// Test helper. Usage:
//   records_probe cache-dir                 prints cache_dir() and proxy_workers_dir(), one a line
//   records_probe cache-dir-twice <marker>  prints cache_dir(), creates <marker>, prints cache_dir() again
//   records_probe patch-pid <id> <n>        sets pid to 1..n, one patch each
//   records_probe patch-local <id> <n>      sets local_port/local_url to 1..n, one patch each
// Exits 1 when a patch fails.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "proxy_storage/proxy_config.hpp"

using namespace pelko::proxy_storage;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "cache-dir") {
    std::cout << cache_dir().string() << "\n" << proxy_workers_dir().string() << "\n";
    return 0;
  }
  if (cmd == "cache-dir-twice" && argc == 3) {
    std::cout << cache_dir().string() << "\n";
    int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    ::close(fd);
    std::cout << cache_dir().string() << "\n";
    return 0;
  }
  if ((cmd == "patch-pid" || cmd == "patch-local") && argc == 4) {
    const std::string id = argv[2];
    const unsigned n = static_cast<unsigned>(std::stoul(argv[3]));
    for (unsigned i = 1; i <= n; ++i) {
      bool ok = patch_proxy_config(id, [&](ProxyConfig& c) {
        if (cmd == "patch-pid") {
          c.pid = i;
        } else {
          c.local_port = static_cast<std::uint16_t>(i);
          c.local_url = "http://127.0.0.1:" + std::to_string(i);
        }
      }).ok();
      if (!ok) {
        std::cerr << cmd << " failed at " << i << "\n";
        return 1;
      }
    }
    return 0;
  }
  return 2;
}
