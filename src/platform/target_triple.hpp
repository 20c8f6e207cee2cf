#pragma once
// The target triple of the machine this program was built for, in the form
// the executables shipped beside it carry in their names
// ("pelko-proxy-<triple>", "xray-<triple>"): "<arch>-unknown-linux-<abi>",
// for example "x86_64-unknown-linux-gnu", "aarch64-unknown-linux-musl" or
// "armv7-unknown-linux-gnueabihf". Taken from the compiler's target macros,
// so a cross-build gets the triple of the machine it builds for.

#include <features.h>  // __GLIBC__ (musl defines no macro of its own)

#include <string_view>

// The architecture word.
#if defined(__x86_64__)
#define PELKO_TRIPLE_ARCH "x86_64"
#elif defined(__i386__)
#if defined(__i686__)
#define PELKO_TRIPLE_ARCH "i686"
#else
#define PELKO_TRIPLE_ARCH "i586"
#endif
#elif defined(__aarch64__)
#if defined(__AARCH64EB__)
#define PELKO_TRIPLE_ARCH "aarch64_be"
#else
#define PELKO_TRIPLE_ARCH "aarch64"
#endif
#elif defined(__arm__)
#if defined(__ARMEB__)
#define PELKO_TRIPLE_ARCH "armeb"
#elif defined(__ARM_ARCH) && __ARM_ARCH >= 7
#define PELKO_TRIPLE_ARCH "armv7"
#elif defined(__ARM_ARCH) && __ARM_ARCH == 5
#define PELKO_TRIPLE_ARCH "armv5te"
#else
#define PELKO_TRIPLE_ARCH "arm"
#endif
#elif defined(__riscv) && __riscv_xlen == 64
#define PELKO_TRIPLE_ARCH "riscv64gc"
#elif defined(__riscv) && __riscv_xlen == 32
#define PELKO_TRIPLE_ARCH "riscv32gc"
#elif defined(__powerpc64__)
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define PELKO_TRIPLE_ARCH "powerpc64le"
#else
#define PELKO_TRIPLE_ARCH "powerpc64"
#endif
#elif defined(__powerpc__)
#define PELKO_TRIPLE_ARCH "powerpc"
#elif defined(__s390x__)
#define PELKO_TRIPLE_ARCH "s390x"
#elif defined(__loongarch64)
#define PELKO_TRIPLE_ARCH "loongarch64"
#elif defined(__sparc__) && defined(__arch64__)
#define PELKO_TRIPLE_ARCH "sparc64"
#elif defined(__mips__)
#if defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define PELKO_TRIPLE_ARCH "mips64el"
#elif defined(__mips64)
#define PELKO_TRIPLE_ARCH "mips64"
#elif __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define PELKO_TRIPLE_ARCH "mipsel"
#else
#define PELKO_TRIPLE_ARCH "mips"
#endif
#else
#error "unknown target architecture: add its target triple here"
#endif

// The C library: glibc, else musl.
#if defined(__GLIBC__)
#define PELKO_TRIPLE_LIBC "gnu"
#else
#define PELKO_TRIPLE_LIBC "musl"
#endif

// The ABI suffix: ARM's float calling convention, 64-bit MIPS, x32.
#if defined(__arm__) && defined(__ARM_PCS_VFP)
#define PELKO_TRIPLE_ABI "eabihf"
#elif defined(__arm__)
#define PELKO_TRIPLE_ABI "eabi"
#elif defined(__mips64)
#define PELKO_TRIPLE_ABI "abi64"
#elif defined(__x86_64__) && defined(__ILP32__)
#define PELKO_TRIPLE_ABI "x32"
#else
#define PELKO_TRIPLE_ABI ""
#endif

namespace pelko::platform {

inline constexpr std::string_view kTargetTriple = PELKO_TRIPLE_ARCH "-unknown-linux-" PELKO_TRIPLE_LIBC PELKO_TRIPLE_ABI;

}  // namespace pelko::platform

#undef PELKO_TRIPLE_ARCH
#undef PELKO_TRIPLE_LIBC
#undef PELKO_TRIPLE_ABI
