# Read by ctest (through the file pelko_test() writes for a test binary) once
# the binary's cases are known: gives the cases named in TIMING the label
# "timing" and RUN_SERIAL, and those named in LINKED the label "linked".
#   pelko_binary        the test binary
#   pelko_tests         its discovered cases, as ctest names them
#   pelko_labels        the binary's labels
#   pelko_timing_cases  pelko_linked_cases: the names given to pelko_test()
# A name takes the case of that name, and every instance of a parameterised
# case named without its instance ("Prefix/Suite.Case"); a name that ends in
# "*" takes every case that begins with the rest ("Suite.*").

set(pelko_matched)
foreach(pelko_test IN LISTS pelko_tests)
  # A parameterised case's ctest name ends in "  # GetParam() = <value>".
  string(REGEX REPLACE "  # GetParam\\(\\) = .*$" "" pelko_bare "${pelko_test}")
  set(pelko_case_labels ${pelko_labels})
  set(pelko_serial FALSE)
  foreach(pelko_kind timing linked)
    foreach(pelko_wanted IN LISTS pelko_${pelko_kind}_cases)
      if(pelko_wanted MATCHES "^(.*)\\*$")
        string(FIND "${pelko_bare}" "${CMAKE_MATCH_1}" pelko_at)
      else()
        string(FIND "${pelko_bare}" "${pelko_wanted}/" pelko_at)
      endif()
      if(pelko_bare STREQUAL pelko_wanted OR pelko_at EQUAL 0)
        list(APPEND pelko_case_labels ${pelko_kind})
        list(APPEND pelko_matched "${pelko_kind}:${pelko_wanted}")
        if(pelko_kind STREQUAL "timing")
          set(pelko_serial TRUE)
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES pelko_case_labels)
  if(NOT pelko_case_labels STREQUAL pelko_labels)
    set_tests_properties("${pelko_test}" PROPERTIES LABELS "${pelko_case_labels}" RUN_SERIAL ${pelko_serial})
  endif()
endforeach()
foreach(pelko_kind timing linked)
  foreach(pelko_wanted IN LISTS pelko_${pelko_kind}_cases)
    # ctest reads this with the oldest policies: no IN_LIST.
    list(FIND pelko_matched "${pelko_kind}:${pelko_wanted}" pelko_found)
    if(pelko_found EQUAL -1)
      message(WARNING "${pelko_binary} has no case ${pelko_wanted} to mark as ${pelko_kind}")
    endif()
  endforeach()
endforeach()
