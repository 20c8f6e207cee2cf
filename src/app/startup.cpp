#include "app/startup.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/log.hpp"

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
  // Nice -5 is the closest equivalent of an above-normal priority class;
  // without the privilege to raise it the worker keeps its priority.
  if (::setpriority(PRIO_PROCESS, 0, -5) == 0) {
    LOG_INFO(log::target::app, "Set process priority to ABOVE_NORMAL_PRIORITY_CLASS");
  } else {
    LOG_DEBUG(log::target::app, "Could not set process priority class");
  }
}

void exit_process(int code) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace pelko::app
