# pelko_library(<name> SOURCES ... DEPS ... [NET])
# A static library for one folder of src/. NET marks libraries that use
# Asio/Beast: they get the shared networking precompiled header.
function(pelko_library name)
  cmake_parse_arguments(ARG "NET" "" "SOURCES;DEPS" ${ARGN})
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
  if(ARG_NET)
    target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/common/net_pch.hpp)
  endif()
endfunction()

# pelko_test(<name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest binary; its cases are registered with ctest one by one.
function(pelko_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PELKO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelko_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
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
endfunction()
