#include "app/library_check.hpp"

#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/lazy_library.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/process_info.hpp"
#include "platform/spawn.hpp"

namespace pelko::app {
namespace {

// Opening libcurl and its thirty dependencies takes tens of milliseconds; a
// machine under heavy load can take far longer, and a check that has not
// ended by then says nothing about the files.
constexpr std::chrono::milliseconds kDefaultLimit{5000};
constexpr std::chrono::milliseconds kMostLimit{3'600'000};
// Null-terminated: also the name asked of the environment.
constexpr std::string_view kLimitSetting = "PELKO_PROXY_LIBRARY_CHECK_MS";

// The child's standard output: "open <file>" before it opens a library,
// "fail <what went wrong>" when one fails.
constexpr std::string_view kOpen = "open ";
constexpr std::string_view kFail = "fail ";

// The signals a fault raises while the loader maps and relocates a library
// (SIGBUS past the end of a cut-off file, the others on damaged contents).
constexpr std::array<int, 4> kFaultSignals = {SIGBUS, SIGSEGV, SIGILL, SIGFPE};

bool is_fault_signal(int sig) {
  for (int fault : kFaultSignals) {
    if (sig == fault) return true;
  }
  return false;
}

std::string_view last_line(std::string_view out) {
  out = text::trim(out);
  const auto newline = out.rfind('\n');
  return newline == std::string_view::npos ? out : out.substr(newline + 1);
}

std::string signal_text(int sig) { return fmt::format("signal {} ({})", sig, ::strsignal(sig)); }

// Why a check that showed no library unusable gave no answer either.
std::string why_no_answer(const Result<platform::CaptureResult>& run, text::MillisecondSetting limit, bool opening) {
  // A signal other than SIGKILL says whether the check had begun opening a library.
  if (run) {
    const platform::CaptureResult& ended = run.value();
    if (!ended.timed_out && ended.term_signal != 0 && ended.term_signal != SIGKILL) {
      return fmt::format("ended with {}{}", signal_text(ended.term_signal), opening ? "" : " before it opened a library");
    }
  }
  if (auto why = platform::check_gave_no_answer(run, kLimitSetting, limit)) return *why;
  return fmt::format("ended with exit code {} without naming a problem", run.value().exit_code);
}

}  // namespace

int run_library_check() {
  // A fault while a library is mapped is this check's answer: it ends the
  // process by its own signal, which the caller reads (a sanitizer's handler
  // would turn it into an exit code), and leaves no core file.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  for (int sig : kFaultSignals) ::signal(sig, SIG_DFL);
  for (const LazyLibrary* library : lazy_libraries()) {
    // Written at once: should opening the library end this process, the
    // caller still learns which library it was.
    std::printf("%s%s\n", kOpen.data(), library->soname);
    std::fflush(stdout);
    if (auto problem = lazy_library_problem(*library)) {
      std::printf("%s%s\n", kFail.data(), problem->c_str());
      std::fflush(stdout);
      return 1;
    }
  }
  return 0;
}

text::MillisecondSetting library_check_limit() {
  static const text::MillisecondSetting limit =
      text::millisecond_setting(kLimitSetting, std::getenv(kLimitSetting.data()), kDefaultLimit,
                                kMostLimit, log::target::proxy_runner);
  return limit;
}

std::optional<std::string> libraries_problem(const std::filesystem::path& worker, text::MillisecondSetting limit) {
  if (lazy_libraries().empty() && platform::is_own_executable_file(worker)) return std::nullopt;
  auto run = platform::run_check(worker, {kCheckLibrariesArg}, limit.value);
  bool opening = false;
  if (run) {
    if (run->exit_code == 0) return std::nullopt;
    const std::string_view last = last_line(run->out);
    if (last.starts_with(kFail)) return std::string(last.substr(kFail.size()));
    opening = last.starts_with(kOpen);
    if (opening && !run->timed_out && is_fault_signal(run->term_signal)) {
      return fmt::format("cannot use {}: opening it ended with {}; the file may be damaged", last.substr(kOpen.size()),
                         signal_text(run->term_signal));
    }
  }
  LOG_WARN(log::target::proxy_runner, "Library check gave no answer: {} {} {}; the start goes on without it",
           worker.string(), kCheckLibrariesArg, why_no_answer(run, limit, opening));
  return std::nullopt;
}

}  // namespace pelko::app
