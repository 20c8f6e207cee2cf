/* The platform layer lwIP asks for: Linux with GCC, 64-bit (byte order from
 * the C library's headers). Byte swaps are compiler builtins, so that
 * lwIP declares no functions of its own for them (the C library's, in C++,
 * would clash). */
#ifndef PELKO_LWIP_ARCH_CC_H
#define PELKO_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#define LWIP_NO_STDINT_H 0
#define LWIP_NO_INTTYPES_H 0
#define LWIP_NO_LIMITS_H 0
#define LWIP_NO_CTYPE_H 0

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the byte swaps below are for little-endian machines"
#endif
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))

#ifdef __cplusplus
extern "C" {
#endif
/* A broken invariant inside the stack: written to the program's log, then
 * the process ends. */
void pelko_lwip_assert_failed(const char* message, int line, const char* file) __attribute__((noreturn));
/* A random number for the stack (local ports, sequence numbers). */
uint32_t pelko_lwip_random(void);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(message) pelko_lwip_assert_failed((message), __LINE__, __FILE__)
#define LWIP_RAND() ((u32_t)pelko_lwip_random())

#endif /* PELKO_LWIP_ARCH_CC_H */
