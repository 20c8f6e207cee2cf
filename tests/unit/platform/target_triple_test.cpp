// The target triple in the names of the executables shipped beside this
// program is the one of the machine it was built for. This test executable
// was built by the same compiler with the same flags, so its own ELF header
// (machine, word size, byte order, ARM float ABI) and the C library it runs
// on tell what the triple must be, independently of the compiler's macros.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/target_triple.hpp"

namespace pelko::platform {
namespace {

struct OwnElf {
  unsigned machine = 0;
  bool is64 = false;
  bool little_endian = false;
  std::uint32_t flags = 0;
};

OwnElf read_own_elf() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  unsigned char bytes[sizeof(Elf64_Ehdr)] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  EXPECT_EQ(std::memcmp(bytes, ELFMAG, SELFMAG), 0) << "/proc/self/exe is no ELF file";
  OwnElf elf;
  elf.is64 = bytes[EI_CLASS] == ELFCLASS64;
  elf.little_endian = bytes[EI_DATA] == ELFDATA2LSB;
  // The header is in this machine's own byte order.
  if (elf.is64) {
    Elf64_Ehdr h;
    std::memcpy(&h, bytes, sizeof h);
    elf.machine = h.e_machine;
    elf.flags = h.e_flags;
  } else {
    Elf32_Ehdr h;
    std::memcpy(&h, bytes, sizeof h);
    elf.machine = h.e_machine;
    elf.flags = h.e_flags;
  }
  return elf;
}

// The architecture words a build for this ELF machine may carry (more than
// one where the header does not tell the instruction set level), and the
// ABI suffix after the C library's name.
struct Expected {
  std::vector<std::string> arch;
  std::string abi;
};

Expected expected_for(const OwnElf& elf) {
  const bool le = elf.little_endian;
  switch (elf.machine) {
    case EM_X86_64:
      return elf.is64 ? Expected{{"x86_64"}, ""} : Expected{{"x86_64"}, "x32"};
    case EM_386:
      return {{"i686", "i586"}, ""};
    case EM_AARCH64:
      return {{le ? "aarch64" : "aarch64_be"}, ""};
    case EM_ARM:
      return {le ? std::vector<std::string>{"armv7", "armv5te", "arm"} : std::vector<std::string>{"armeb"},
              (elf.flags & EF_ARM_ABI_FLOAT_HARD) ? "eabihf" : "eabi"};
    case EM_RISCV:
      return {{elf.is64 ? "riscv64gc" : "riscv32gc"}, ""};
    case EM_PPC64:
      return {{le ? "powerpc64le" : "powerpc64"}, ""};
    case EM_PPC:
      return {{"powerpc"}, ""};
    case EM_S390:
      return {{"s390x"}, ""};
#ifdef EM_LOONGARCH
    case EM_LOONGARCH:
      return {{"loongarch64"}, ""};
#endif
    case EM_SPARCV9:
      return {{"sparc64"}, ""};
    case EM_MIPS:
      if (elf.is64) return {{le ? "mips64el" : "mips64"}, "abi64"};
      return {{le ? "mipsel" : "mips"}, ""};
    default:
      return {};
  }
}

TEST(TargetTriple, NamesTheMachineThisWasBuiltFor) {
  const OwnElf elf = read_own_elf();
  const Expected expected = expected_for(elf);
  ASSERT_FALSE(expected.arch.empty()) << "no triple known for ELF machine " << elf.machine
                                      << ": add it to platform/target_triple.hpp and here";
  // glibc has its own version query; musl has none.
  const std::string libc = ::dlsym(RTLD_DEFAULT, "gnu_get_libc_version") != nullptr ? "gnu" : "musl";
  std::vector<std::string> allowed;
  for (const auto& arch : expected.arch) allowed.push_back(arch + "-unknown-linux-" + libc + expected.abi);
  EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), kTargetTriple) != allowed.end())
      << "kTargetTriple is " << kTargetTriple << ", expected " << allowed.front();
}

}  // namespace
}  // namespace pelko::platform
