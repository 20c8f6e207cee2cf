// pelko-proxy: every role of the program enters here.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.hpp"
#include "app/library_check.hpp"
#include "app/startup.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"

int main(int argc, char** argv) {
  using namespace pelko;
  // `proxy start` asks the worker executable for its version before it trusts
  // it: that answer needs nothing that the start-up below builds (threads,
  // logger, environment), so it is given first.
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::fputs(app::kVersionLine, stdout);
    std::fputc('\n', stdout);
    app::exit_process(0);
  }
  // `proxy start` has this executable check, in a process of its own, the
  // libraries it opens on first use; nothing else of the program is needed.
  if (argc == 2 && std::strcmp(argv[1], app::kCheckLibrariesArg) == 0) {
    app::exit_process(app::run_library_check());
  }
  // Allocator arenas: one per four event-loop threads, at least two, instead
  // of one per allocating thread. Each arena keeps pages of its own touched
  // (an idle worker held some 250 KiB in them), while each thread's cache of
  // small blocks keeps most allocations off the arenas' locks.
  // MALLOC_ARENA_MAX, when set, has the last word.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency() / 4)));
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // The environment is edited before any thread exists.
  app::clear_proxy_environment();
  log::init_from_env();
  install_panic_hook();
  // The runtime's threads are built by the commands that serve
  // (app::build_runtime), which fail plainly without them; a short command
  // needs none.
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    app::ParseResult parsed = app::parse_command_line(args);
    if (!parsed.command) {
      std::cout << parsed.out;
      std::cerr << parsed.err;
      app::exit_process(parsed.exit_code);
    }
    app::exit_process(app::dispatch(*parsed.command));
  } catch (const Panic&) {
    app::exit_process(101);
  } catch (const std::exception& e) {
    log_panic(e.what(), false, __FILE__, __LINE__, 0);
    app::exit_process(101);
  }
}
