#pragma once
// Libraries whose functions are bound on their first call instead of when
// the program starts.
//
// Every shared library the program links is opened and relocated in every
// process at start, and its relocated tables stay as private memory in each
// of them: for OpenSSL alone about 460 KiB per process, which an idle DIRECT
// worker never uses. For such a library, the program defines each function
// it calls itself, as a jump through a slot. Every slot starts out pointing
// at a stub that opens the library (once per process, under a lock), points
// every slot of the library at the real function and jumps there with the
// caller's arguments untouched, so variadic functions work too. A library
// that cannot be opened, or lacks a function, ends the process with a line
// on standard error that names it: the program cannot go on without it.
//
// A function that is called but missing from a library's list fails at link
// time (the library itself is not linked), so the list cannot fall behind.
//
// Use, at namespace scope of one .cpp per library (x86-64 only):
//   #define SSL_FUNCTIONS(X) X(SSL_new) X(SSL_free)
//   #define SSL_FUNCTION(name) PELKO_LAZY_FUNCTION(openssl, name)
//   PELKO_LAZY_LIBRARY(openssl, "libssl.so.3", SSL_FUNCTIONS, SSL_FUNCTION)

#include <cstddef>

namespace pelko {

struct LazyFunction {
  const char* name;
  void** slot;
};

struct LazyLibrary {
  const char* soname;
  const LazyFunction* functions;
  std::size_t count;
};

// Opens the library and fills its slots; called by the stubs.
extern "C" void pelko_lazy_bind(const LazyLibrary* library);

// Whether the library is open in this process (it is never closed).
bool lazy_library_bound(const LazyLibrary& library);

}  // namespace pelko

#if !defined(__x86_64__)
#error "lazily bound libraries are written for x86-64"
#endif

#define PELKO_LAZY_STR2(x) #x
#define PELKO_LAZY_STR(x) PELKO_LAZY_STR2(x)

// The function, its slot and its stub. The stub passes the slot in r11,
// which no argument uses.
#define PELKO_LAZY_FUNCTION(lib, name)                                                         \
  asm(".text\n"                                                                                \
      ".globl " PELKO_LAZY_STR(name) "\n"                                                      \
      ".hidden " PELKO_LAZY_STR(name) "\n"                                                     \
      ".type " PELKO_LAZY_STR(name) ",@function\n"                                             \
      PELKO_LAZY_STR(name) ":\n"                                                               \
      "  jmp *pelko_lazy_slot_" PELKO_LAZY_STR(name) "(%rip)\n"                                \
      ".size " PELKO_LAZY_STR(name) ",.-" PELKO_LAZY_STR(name) "\n"                            \
      "pelko_lazy_stub_" PELKO_LAZY_STR(name) ":\n"                                            \
      "  leaq pelko_lazy_slot_" PELKO_LAZY_STR(name) "(%rip), %r11\n"                          \
      "  jmp pelko_lazy_resolve_" #lib "\n"                                                    \
      ".data\n"                                                                                \
      ".balign 8\n"                                                                            \
      ".globl pelko_lazy_slot_" PELKO_LAZY_STR(name) "\n"                                      \
      ".hidden pelko_lazy_slot_" PELKO_LAZY_STR(name) "\n"                                     \
      "pelko_lazy_slot_" PELKO_LAZY_STR(name) ":\n"                                            \
      "  .quad pelko_lazy_stub_" PELKO_LAZY_STR(name) "\n"                                     \
      ".text\n");

#define PELKO_LAZY_SLOT_DECL(name) extern "C" void* PELKO_LAZY_CAT(pelko_lazy_slot_, name);
#define PELKO_LAZY_CAT2(a, b) a##b
#define PELKO_LAZY_CAT(a, b) PELKO_LAZY_CAT2(a, b)
#define PELKO_LAZY_ENTRY(name) {PELKO_LAZY_STR(name), &PELKO_LAZY_CAT(pelko_lazy_slot_, name)},

// The library's common stub: keeps every argument register (and r11, the
// slot), binds the library, and jumps through the slot, now filled.
#define PELKO_LAZY_LIBRARY(lib, soname, FUNCTIONS, EMIT)                                       \
  FUNCTIONS(PELKO_LAZY_SLOT_DECL)                                                          \
  namespace {                                                                              \
  const ::pelko::LazyFunction pelko_lazy_functions_##lib[] = {FUNCTIONS(PELKO_LAZY_ENTRY)}; \
  }                                                                                        \
  extern "C" {                                                                             \
  extern __attribute__((visibility("hidden"))) const ::pelko::LazyLibrary pelko_lazy_library_##lib; \
  }                                                                                        \
  const ::pelko::LazyLibrary pelko_lazy_library_##lib = {                        \
      soname, pelko_lazy_functions_##lib,                                                  \
      sizeof(pelko_lazy_functions_##lib) / sizeof(pelko_lazy_functions_##lib[0])};         \
  asm(".text\n"                                                                            \
      "pelko_lazy_resolve_" #lib ":\n"                                                     \
      "  pushq %rbp\n"                                                                     \
      "  movq %rsp, %rbp\n"                                                                \
      "  subq $192, %rsp\n"                                                                \
      "  movq %rdi, 0(%rsp)\n"                                                             \
      "  movq %rsi, 8(%rsp)\n"                                                             \
      "  movq %rdx, 16(%rsp)\n"                                                            \
      "  movq %rcx, 24(%rsp)\n"                                                            \
      "  movq %r8, 32(%rsp)\n"                                                             \
      "  movq %r9, 40(%rsp)\n"                                                             \
      "  movq %rax, 48(%rsp)\n"                                                            \
      "  movq %r11, 56(%rsp)\n"                                                            \
      "  movdqu %xmm0, 64(%rsp)\n"                                                         \
      "  movdqu %xmm1, 80(%rsp)\n"                                                         \
      "  movdqu %xmm2, 96(%rsp)\n"                                                         \
      "  movdqu %xmm3, 112(%rsp)\n"                                                        \
      "  movdqu %xmm4, 128(%rsp)\n"                                                        \
      "  movdqu %xmm5, 144(%rsp)\n"                                                        \
      "  movdqu %xmm6, 160(%rsp)\n"                                                        \
      "  movdqu %xmm7, 176(%rsp)\n"                                                        \
      "  leaq pelko_lazy_library_" #lib "(%rip), %rdi\n"                                   \
      "  call pelko_lazy_bind@PLT\n"                                                       \
      "  movq 0(%rsp), %rdi\n"                                                             \
      "  movq 8(%rsp), %rsi\n"                                                             \
      "  movq 16(%rsp), %rdx\n"                                                            \
      "  movq 24(%rsp), %rcx\n"                                                            \
      "  movq 32(%rsp), %r8\n"                                                             \
      "  movq 40(%rsp), %r9\n"                                                             \
      "  movq 48(%rsp), %rax\n"                                                            \
      "  movq 56(%rsp), %r11\n"                                                            \
      "  movdqu 64(%rsp), %xmm0\n"                                                         \
      "  movdqu 80(%rsp), %xmm1\n"                                                         \
      "  movdqu 96(%rsp), %xmm2\n"                                                         \
      "  movdqu 112(%rsp), %xmm3\n"                                                        \
      "  movdqu 128(%rsp), %xmm4\n"                                                        \
      "  movdqu 144(%rsp), %xmm5\n"                                                        \
      "  movdqu 160(%rsp), %xmm6\n"                                                        \
      "  movdqu 176(%rsp), %xmm7\n"                                                        \
      "  leave\n"                                                                          \
      "  jmp *(%r11)\n");                                                                  \
  FUNCTIONS(EMIT)
