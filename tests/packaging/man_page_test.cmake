# Formats the manual page as man(1) does for a terminal and fails on any
# warning of the formatter: cmake -DPAGE=<page> -P man_page_test.cmake
find_program(MAN man)
if(NOT MAN)
  message(STATUS "man is not installed; not checked")
  return()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80
          ${MAN} --warnings -E UTF-8 -l -Tutf8 -Z ${PAGE}
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "man ${PAGE}: status ${status}\n${warnings}")
endif()
