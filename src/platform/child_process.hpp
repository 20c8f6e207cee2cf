#pragma once
// A child process this process owns and supervises: it cannot outlive the
// thread that started it (the kernel kills it when that thread ends, also
// when this process is killed), and the owner ends and reaps it when it goes.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/spawn.hpp"

namespace pelko::platform {

struct OwnedChildSpawn {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  EnvEdits env;
};

class OwnedChild {
 public:
  OwnedChild() = default;
  ~OwnedChild();
  OwnedChild(OwnedChild&& other) noexcept;
  OwnedChild& operator=(OwnedChild&& other) noexcept;
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;

  // Starts the program with standard input on the null device, standard
  // output and error shared with this process, no other inherited
  // descriptors, default signal handling, the given environment, and
  // SIGKILL as its parent-death signal. The death signal follows the
  // calling thread: start owned children from a thread that lives as long
  // as the child may. Fails with the OS error of the start (a program that
  // cannot be executed included).
  static Result<OwnedChild> start(const OwnedChildSpawn& spec);

  pid_t pid() const noexcept { return pid_; }
  bool owns() const noexcept { return pid_ > 0; }

  // Checks without waiting: nullopt while the child runs; its wait status
  // once it has ended (it is then reaped, and the status is kept).
  Result<std::optional<int>> try_wait();

  // Kills the child unless it has been reaped already, then waits for it.
  // Afterwards the object owns nothing.
  void kill_and_reap() noexcept;

 private:
  explicit OwnedChild(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace pelko::platform
