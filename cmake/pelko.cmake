# The networking precompiled header (src/common/net_pch.hpp: Asio, Beast,
# {fmt}, nlohmann/json) is built once, by the first target that needs it, and
# reused by every other target. A source file gets it only when it reaches
# Asio or Beast through its includes: for a file that does no networking,
# loading the header costs more than compiling the file.

# Sets <out> to TRUE when <file> reaches Asio or Beast through its includes.
# Quoted includes are followed (next to the file, below src/, below tests/);
# the answer is kept per file for the whole configure run.
function(pelko_reaches_network file out)
  get_property(known GLOBAL PROPERTY "pelko_net:${file}" SET)
  if(known)
    get_property(answer GLOBAL PROPERTY "pelko_net:${file}")
    set(${out} ${answer} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "pelko_net:${file}" FALSE)  # ends include cycles
  set(answer FALSE)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(dir "${file}" DIRECTORY)
  foreach(line IN LISTS lines)
    if(line MATCHES "<boost/(asio|beast)[/.>]")
      set(answer TRUE)
    elseif(line MATCHES "\"([^\"]+)\"")
      set(included "${CMAKE_MATCH_1}")
      foreach(base "${dir}" "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
        if(EXISTS "${base}/${included}")
          get_filename_component(path "${base}/${included}" ABSOLUTE)
          pelko_reaches_network("${path}" answer)
          break()
        endif()
      endforeach()
    endif()
    if(answer)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "pelko_net:${file}" ${answer})
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

# Gives the networking precompiled header to the sources of <target> that
# reach the network; the others are compiled without it. Every target shares
# the flags that matter to the header (the same warnings, the global
# definitions, the usage requirements of pelko_common), which lets them
# reuse one build of it; a mismatch fails the build (-Winvalid-pch, -Werror).
function(pelko_net_pch target)
  get_target_property(sources ${target} SOURCES)
  set(networking FALSE)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE)
    pelko_reaches_network("${path}" uses)
    if(uses)
      set(networking TRUE)
    else()
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(NOT networking)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY pelko_net_pch_owner)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/common/net_pch.hpp)
    set_property(GLOBAL PROPERTY pelko_net_pch_owner ${target})
  endif()
endfunction()

# pelko_library(<name> SOURCES ... DEPS ...)
# A static library for one folder of src/. Which of its sources get the
# networking precompiled header is decided per file (pelko_net_pch).
function(pelko_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pelko_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    # A folder with no code yet: only its place in the dependency order.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${PELKO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  pelko_net_pch(${name})
endfunction()

# pelko_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT <s>] [TIMING <Suite.Case>...] [LINKED <Suite.Case>...])
# One GoogleTest binary; its cases are registered with ctest one by one.
# TIMING names the cases that time something real (a deadline of the
# program): they get the label "timing" and run alone (RUN_SERIAL), so that
# the load of the other tests cannot stretch what they measure.
# LINKED names the cases that scripts/test also runs against the build with
# OpenSSL, ICU and libcurl linked (label "linked"). A parameterised case is
# named without its instance ("Prefix/Suite.Case" takes every parameter);
# "Suite.*" takes every case of a suite.
function(pelko_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;TIMING;LINKED" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PELKO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelko_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  pelko_net_pch(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    ENVIRONMENT "PELKO_BINARY=$<TARGET_FILE:pelko-proxy>;PELKO_SOURCE_DIR=${PROJECT_SOURCE_DIR};PELKO_BUILD_DIR=${PROJECT_BINARY_DIR}")
  add_dependencies(${name} pelko-proxy)
  if(ARG_TIMING OR ARG_LINKED)
    # Read by ctest after the discovered cases (${name}_TESTS) are known.
    set(cases_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_cases.cmake")
    file(WRITE "${cases_file}"
      "set(pelko_binary [==[${name}]==])\n"
      "set(pelko_tests \"\${${name}_TESTS}\")\n"
      "set(pelko_labels [==[${ARG_LABELS}]==])\n"
      "set(pelko_timing_cases [==[${ARG_TIMING}]==])\n"
      "set(pelko_linked_cases [==[${ARG_LINKED}]==])\n"
      "if(DEFINED ${name}_TESTS)\n"
      "  include([==[${PROJECT_SOURCE_DIR}/cmake/test_case_labels.cmake]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${cases_file}")
  endif()
endfunction()
