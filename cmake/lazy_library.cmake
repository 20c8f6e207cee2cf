# Libraries bound on first use (src/common/lazy_library.hpp).
#
# PELKO_LAZY_LIBS on: a library is not linked; the program defines the
# functions it calls as jump slots generated from the library's list
# (cmake/lazy_thunks.cmake), and only the library's headers are used.
# PELKO_LAZY_LIBS off: the library is linked as usual and every call goes
# straight to it. The slots are written for x86-64, so elsewhere the option
# is off.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(PELKO_LAZY_LIBS_POSSIBLE ON)
else()
  set(PELKO_LAZY_LIBS_POSSIBLE OFF)
endif()
option(PELKO_LAZY_LIBS "Open OpenSSL, ICU and libcurl on first use instead of linking them (x86-64 only)"
       ${PELKO_LAZY_LIBS_POSSIBLE})
if(PELKO_LAZY_LIBS AND NOT PELKO_LAZY_LIBS_POSSIBLE)
  message(STATUS "PELKO_LAZY_LIBS is for x86-64 only; on ${CMAKE_SYSTEM_PROCESSOR} the libraries are linked")
  set(PELKO_LAZY_LIBS OFF CACHE BOOL "Open OpenSSL, ICU and libcurl on first use instead of linking them (x86-64 only)" FORCE)
endif()
if(PELKO_LAZY_LIBS)
  # The slots are an assembler source per library (with the C preprocessor,
  # for <cet.h>).
  enable_language(ASM)
endif()

# pelko_lazy_library(<target> <id> SONAME <file> SYMBOLS <list> [SUFFIX <s>] LIBRARIES <imported targets...>)
# Binds the library LIBRARIES name for <target>'s code: on first use through
# the functions in the list file SYMBOLS (one name a line; SUFFIX appended to
# each), opening SONAME (a file name the dynamic loader looks up, or a path);
# or, with PELKO_LAZY_LIBS off, by linking LIBRARIES. Either way <target>'s
# users see the libraries' headers.
function(pelko_lazy_library target id)
  cmake_parse_arguments(ARG "" "SONAME;SYMBOLS;SUFFIX" "LIBRARIES" ${ARGN})
  if(NOT ARG_SONAME OR NOT ARG_SYMBOLS)
    message(FATAL_ERROR "pelko_lazy_library(${target} ${id}): SONAME and SYMBOLS are required")
  endif()
  if(NOT PELKO_LAZY_LIBS)
    target_link_libraries(${target} PUBLIC ${ARG_LIBRARIES})
    return()
  endif()
  foreach(lib IN LISTS ARG_LIBRARIES)
    target_include_directories(${target} SYSTEM PUBLIC $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PUBLIC $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
  get_filename_component(list "${ARG_SYMBOLS}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/lazy_${id}.S")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DNAME=${id}" "-DSONAME=${ARG_SONAME}" "-DLIST=${list}" "-DSUFFIX=${ARG_SUFFIX}"
            "-DOUT=${out}" -P "${PROJECT_SOURCE_DIR}/cmake/lazy_thunks.cmake"
    DEPENDS "${list}" "${PROJECT_SOURCE_DIR}/cmake/lazy_thunks.cmake"
    COMMENT "Generating the first-use bindings of ${id}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_link_libraries(${target} PUBLIC ${CMAKE_DL_LIBS})
endfunction()
