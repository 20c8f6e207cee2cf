// Randomness that makes no key: nothing is allocated while getrandom works,
// and where the kernel refuses getrandom the bytes still come, also when no
// memory can be had for the engine that stands in. Every allocation of this
// process goes through the counting operator new below, which can also be
// told to fail.

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "common/random.hpp"

namespace {

thread_local long t_allocations = 0;
thread_local bool t_refuse_allocations = false;

}  // namespace

void* operator new(std::size_t n) {
  ++t_allocations;
  if (t_refuse_allocations) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace pelko {
namespace {

constexpr std::size_t kBytes = 64;

bool all_zero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A thread's first calls take their bytes from getrandom and allocate nothing.
TEST(RandomBytes, AllocateNothingWhileGetrandomWorks) {
  long allocations = -1;
  std::array<unsigned char, kBytes> bytes{};
  std::uint64_t value = 0;
  std::thread fresh([&] {
    t_allocations = 0;
    random_bytes(bytes.data(), bytes.size());
    value = random_value<std::uint64_t>();
    allocations = t_allocations;
  });
  fresh.join();
  EXPECT_EQ(allocations, 0);
  EXPECT_FALSE(all_zero(bytes.data(), bytes.size()));
  EXPECT_NE(value, 0u);

  // The counting itself works.
  t_allocations = 0;
  auto* probe = new std::string(100, 'x');
  delete probe;
  EXPECT_GT(t_allocations, 0);
}

// In a child whose getrandom a seccomp filter refuses with ENOSYS (as an old
// kernel or a sandbox would), two calls of 64 bytes: written to `out` as 128
// bytes, or an exit code that says what went wrong.
[[noreturn]] void child_without_getrandom(int out, bool refuse_allocations) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    ::_exit(10);
  }
  unsigned char probe = 0;
  if (::syscall(SYS_getrandom, &probe, 1, 0) != -1 || errno != ENOSYS) ::_exit(11);
  t_refuse_allocations = refuse_allocations;
  std::array<unsigned char, 2 * kBytes> bytes{};
  random_bytes(bytes.data(), kBytes);
  random_bytes(bytes.data() + kBytes, kBytes);
  t_refuse_allocations = false;
  if (::write(out, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(12);
  ::_exit(0);
}

TEST(RandomBytes, StillComeWhereTheKernelRefusesGetrandom) {
  struct Case {
    const char* name;
    bool refuse_allocations;
  };
  for (const Case c : {Case{"an engine stands in", false}, Case{"no memory for that engine", true}}) {
    std::array<std::array<unsigned char, 2 * kBytes>, 2> runs{};
    for (auto& run : runs) {
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(pipe_fds[0]);
        child_without_getrandom(pipe_fds[1], c.refuse_allocations);
      }
      ::close(pipe_fds[1]);
      std::size_t got = 0;
      while (got < run.size()) {
        const ssize_t n = ::read(pipe_fds[0], run.data() + got, run.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(pipe_fds[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << c.name << ": ended by signal " << WTERMSIG(status);
      ASSERT_EQ(WEXITSTATUS(status), 0) << c.name;
      ASSERT_EQ(got, run.size()) << c.name;
      EXPECT_FALSE(all_zero(run.data(), kBytes)) << c.name;
      EXPECT_FALSE(all_zero(run.data() + kBytes, kBytes)) << c.name;
      EXPECT_NE(std::string(run.begin(), run.begin() + kBytes), std::string(run.begin() + kBytes, run.end()))
          << c.name;
    }
    // Two processes started alike do not give the same bytes.
    EXPECT_NE(runs[0], runs[1]) << c.name;
  }
}

}  // namespace
}  // namespace pelko
