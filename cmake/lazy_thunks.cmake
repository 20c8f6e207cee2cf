# Writes the x86-64 assembler source that binds one library on first use
# (src/common/lazy_library.hpp) from the library's plain list of functions.
# Run at build time by pelko_lazy_library() (cmake/lazy_library.cmake):
#   cmake -DNAME=<id> -DSONAME=<file> -DLIST=<list> [-DSUFFIX=<s>] -DOUT=<file.S> -P lazy_thunks.cmake
#
# The list holds one function name a line; "#" starts a comment. SUFFIX is
# appended to every name (ICU's headers rename uidna_close to uidna_close_72).
#
# Per function F the file defines:
#   F                      the entry the program calls: jmp *slot
#   pelko_lazy_stub_F      where the slot points until the library is bound:
#                          puts the slot's address in r11, jumps to the resolver
#   pelko_lazy_slot_F      the slot
# and per library:
#   pelko_lazy_resolve_<id>   keeps the argument registers, calls
#                             pelko_lazy_bind(&pelko_lazy_library_<id>) and
#                             jumps through the slot in r11, now filled
#   pelko_lazy_library_<id>   the LazyLibrary the C++ side reads
#   an entry in the section pelko_lazy_libraries, the list of every library
#   the program binds this way.
# Every piece of code has call frame information, so that debuggers,
# profilers and the unwinder pass through it; under -fcf-protection
# (__CET__) every entry an indirect jump or call reaches starts with endbr64
# and <cet.h> marks the object as IBT/SHSTK-ready.

cmake_minimum_required(VERSION 3.25)

foreach(var NAME SONAME LIST OUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "lazy_thunks.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT NAME MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
  message(FATAL_ERROR "lazy_thunks.cmake: library id '${NAME}' is not an identifier")
endif()
if(SONAME MATCHES "[\"\\\\\n]")
  message(FATAL_ERROR "lazy_thunks.cmake: library file name '${SONAME}' has a quote, backslash or line break")
endif()

file(STRINGS "${LIST}" lines)
set(functions)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${LIST}: '${line}' is not a function name")
  endif()
  set(name "${line}${SUFFIX}")
  if(name IN_LIST functions)
    message(FATAL_ERROR "${LIST}: ${line} is listed twice")
  endif()
  list(APPEND functions "${name}")
endforeach()
list(LENGTH functions count)
if(count EQUAL 0)
  message(FATAL_ERROR "${LIST}: no functions listed")
endif()

set(s "/* Generated from ${LIST} by cmake/lazy_thunks.cmake: edit the list, not this file. */\n")
string(APPEND s "#include <cet.h>\n\n")

# The resolver. The entry and stub jumped here without touching the stack,
# so the caller's arguments are where the callee expects them: rdi, rsi,
# rdx, rcx, r8, r9, xmm0-7, the vector count of a variadic call in al, the
# static chain in r10, and the rest on the stack above the return address.
string(APPEND s "\t.text\n")
string(APPEND s "\t.p2align 4\n")
string(APPEND s "\t.type pelko_lazy_resolve_${NAME},@function\n")
string(APPEND s "pelko_lazy_resolve_${NAME}:\n")
string(APPEND s "\t.cfi_startproc\n")
string(APPEND s "\tpushq %rbp\n")
string(APPEND s "\t.cfi_def_cfa_offset 16\n")
string(APPEND s "\t.cfi_offset %rbp, -16\n")
string(APPEND s "\tmovq %rsp, %rbp\n")
string(APPEND s "\t.cfi_def_cfa_register %rbp\n")
# 9 general registers (80 bytes with padding) and 8 vector registers; the
# stack stays 16-byte aligned for the call.
string(APPEND s "\tsubq $208, %rsp\n")
set(gprs rdi rsi rdx rcx r8 r9 rax r10 r11)
set(offset 0)
foreach(r IN LISTS gprs)
  string(APPEND s "\tmovq %${r}, ${offset}(%rsp)\n")
  math(EXPR offset "${offset} + 8")
endforeach()
foreach(i RANGE 7)
  math(EXPR offset "80 + 16 * ${i}")
  string(APPEND s "\tmovaps %xmm${i}, ${offset}(%rsp)\n")
endforeach()
string(APPEND s "\tleaq pelko_lazy_library_${NAME}(%rip), %rdi\n")
string(APPEND s "\tcall pelko_lazy_bind@PLT\n")
set(offset 0)
foreach(r IN LISTS gprs)
  string(APPEND s "\tmovq ${offset}(%rsp), %${r}\n")
  math(EXPR offset "${offset} + 8")
endforeach()
foreach(i RANGE 7)
  math(EXPR offset "80 + 16 * ${i}")
  string(APPEND s "\tmovaps ${offset}(%rsp), %xmm${i}\n")
endforeach()
string(APPEND s "\tleave\n")
string(APPEND s "\t.cfi_def_cfa %rsp, 8\n")
string(APPEND s "\tjmp *(%r11)\n")
string(APPEND s "\t.cfi_endproc\n")
string(APPEND s "\t.size pelko_lazy_resolve_${NAME}, .-pelko_lazy_resolve_${NAME}\n\n")

# Entries and stubs. Both are reached by indirect branches (a function
# pointer to the entry; the slot's jump to the stub).
foreach(f IN LISTS functions)
  string(APPEND s "\t.p2align 3\n")
  string(APPEND s "\t.globl ${f}\n")
  string(APPEND s "\t.hidden ${f}\n")
  string(APPEND s "\t.type ${f},@function\n")
  string(APPEND s "${f}:\n")
  string(APPEND s "\t.cfi_startproc\n")
  string(APPEND s "\t_CET_ENDBR\n")
  string(APPEND s "\tjmp *pelko_lazy_slot_${f}(%rip)\n")
  string(APPEND s "\t.cfi_endproc\n")
  string(APPEND s "\t.size ${f}, .-${f}\n")
  string(APPEND s "\t.type pelko_lazy_stub_${f},@function\n")
  string(APPEND s "pelko_lazy_stub_${f}:\n")
  string(APPEND s "\t.cfi_startproc\n")
  string(APPEND s "\t_CET_ENDBR\n")
  string(APPEND s "\tleaq pelko_lazy_slot_${f}(%rip), %r11\n")
  string(APPEND s "\tjmp pelko_lazy_resolve_${NAME}\n")
  string(APPEND s "\t.cfi_endproc\n")
  string(APPEND s "\t.size pelko_lazy_stub_${f}, .-pelko_lazy_stub_${f}\n")
endforeach()

# The slots, each pointing at its stub until the library is bound, and the
# handle of the open library (null until then).
string(APPEND s "\n\t.data\n")
string(APPEND s "\t.p2align 3\n")
foreach(f IN LISTS functions)
  string(APPEND s "\t.type pelko_lazy_slot_${f},@object\n")
  string(APPEND s "pelko_lazy_slot_${f}:\n")
  string(APPEND s "\t.quad pelko_lazy_stub_${f}\n")
  string(APPEND s "\t.size pelko_lazy_slot_${f}, 8\n")
endforeach()
string(APPEND s "\t.type pelko_lazy_handle_${NAME},@object\n")
string(APPEND s "pelko_lazy_handle_${NAME}:\n")
string(APPEND s "\t.quad 0\n")
string(APPEND s "\t.size pelko_lazy_handle_${NAME}, 8\n")

# Names, the function table {name, slot} and the LazyLibrary
# {soname, functions, count, handle}.
string(APPEND s "\n\t.section .rodata\n")
string(APPEND s ".Lsoname:\n\t.asciz \"${SONAME}\"\n")
set(i 0)
foreach(f IN LISTS functions)
  string(APPEND s ".Lname${i}:\n\t.asciz \"${f}\"\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND s "\n\t.section .data.rel.ro,\"aw\"\n")
string(APPEND s "\t.p2align 3\n")
string(APPEND s ".Lfunctions:\n")
set(i 0)
foreach(f IN LISTS functions)
  string(APPEND s "\t.quad .Lname${i}, pelko_lazy_slot_${f}\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND s "\t.globl pelko_lazy_library_${NAME}\n")
string(APPEND s "\t.hidden pelko_lazy_library_${NAME}\n")
string(APPEND s "\t.type pelko_lazy_library_${NAME},@object\n")
string(APPEND s "pelko_lazy_library_${NAME}:\n")
string(APPEND s "\t.quad .Lsoname, .Lfunctions, ${count}, pelko_lazy_handle_${NAME}\n")
string(APPEND s "\t.size pelko_lazy_library_${NAME}, 32\n")

string(APPEND s "\n\t.section pelko_lazy_libraries,\"aw\"\n")
string(APPEND s "\t.p2align 3\n")
string(APPEND s "\t.quad pelko_lazy_library_${NAME}\n")

string(APPEND s "\n\t.section .note.GNU-stack,\"\",@progbits\n")

file(WRITE "${OUT}.tmp" "${s}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
