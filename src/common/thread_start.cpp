/*
 * Starts threads that name themselves and runs loop rounds, so that an exception leaving a thread
 * body or a round is logged instead of spreading. start_named_thread cuts the name once, captures
 * it with the body, and the new thread names itself before running the body through failure_of.
 * run_round uses the same failure_of and reads the calling thread's name back from pthread for its
 * log line.
 */
#include "common/thread_start.hpp"

#include <pthread.h>

#include <array>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/panic.hpp"

namespace pelko {

namespace {

// 15 bytes plus the terminating NUL make the 16-byte name buffer that Linux pthread names use.
constexpr std::size_t kMaxName = 15;

std::string this_thread_name() {
  std::array<char, kMaxName + 1> name{};
  // A name that cannot be read shows as "?" in the log line.
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) return "?";
  return name.data();
}

// Runs `f`; what can be said of its failure, if it failed.
std::optional<std::string> failure_of(const std::function<void()>& f) {
  try {
    f();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return unknown_exception_text();
  }
}

}  // namespace

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, kMaxName));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

Result<std::thread> start_named_thread(std::string name, std::function<void()> body) {
  try {
    // The name is cut before capture, so the log line shows the same text the thread carries.
    return std::thread([name = name.substr(0, kMaxName), body = std::move(body)] {
      name_this_thread(name);
      if (auto why = failure_of(body)) LOG_ERROR(log::target::app, "Thread {} ended: {}", name, *why);
    });
  } catch (const std::system_error& e) {
    return Error(ErrorKind::Os, fmt::format("cannot start the {} thread: {}", name, e.code().message()),
                 e.code().value());
  } catch (const std::exception& e) {
    return Error::other(fmt::format("cannot start the {} thread: {}", name, e.what()));
  }
}

bool run_round(const std::function<void()>& round) {
  auto why = failure_of(round);
  if (why) LOG_ERROR(log::target::app, "Thread {}: one round failed, the next one follows: {}", this_thread_name(), *why);
  return !why;
}

}  // namespace pelko
