# Fuzz targets (tests/fuzz/<name>.cpp, each defining LLVMFuzzerTestOneInput)
# are built two ways from the same source:
#   - with PELKO_FUZZ (scripts/build fuzz: clang-15, libFuzzer, ASan+UBSan):
#     fuzz_<name>, a libFuzzer executable, all of them under the target pelko_fuzz;
#   - otherwise (the test build): fuzz_regress_<name>, which runs the target
#     once over every file of tests/fuzz/corpus/<name>/, registered with ctest
#     under the label "fuzz". Every input ever kept (seeds and the inputs of
#     fixed crashes) thereby stays checked without clang.
option(PELKO_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(PELKO_FUZZ AND NOT TARGET pelko_fuzz)
  add_custom_target(pelko_fuzz)
endif()

# pelko_fuzz_target(<name> DEPS <libraries>... [SOURCES <more sources>...]
#                   [LINK_OPTIONS <options>...])
function(pelko_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;LINK_OPTIONS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(PELKO_FUZZ)
    set(exe fuzz_${name})
    add_executable(${exe} ${source} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_support.cpp ${ARG_SOURCES})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    add_dependencies(pelko_fuzz ${exe})
  else()
    set(exe fuzz_regress_${name})
    add_executable(${exe} ${source} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_support.cpp
                          ${CMAKE_CURRENT_SOURCE_DIR}/regress_main.cpp ${ARG_SOURCES})
    add_test(NAME fuzz.${name} COMMAND ${exe} ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  target_compile_options(${exe} PRIVATE ${PELKO_WARNINGS})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS})
  target_link_options(${exe} PRIVATE ${ARG_LINK_OPTIONS})
  pelko_net_pch(${exe})
endfunction()
