# Formats the manual page as man(1) does for a terminal and fails on any
# warning of the formatter; checks that its BOUNDS section speaks of values,
# not of names in the code: cmake -DPAGE=<page> -P man_page_test.cmake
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

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat ${MAN} -l ${PAGE}
  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
string(FIND "${text}" "\nBOUNDS\n" start)
string(FIND "${text}" "\nSEE ALSO\n" end)
if(NOT status EQUAL 0 OR start EQUAL -1 OR end LESS start)
  message(FATAL_ERROR "man ${PAGE}: status ${status}, no BOUNDS section before SEE ALSO\n${warnings}")
endif()
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${text}" ${start} ${length} bounds)
# Justification may widen the spaces between words.
string(REGEX REPLACE "  +" " " bounds "${bounds}")
foreach(want "plan service document body" "64 MiB. Past it:" "100 000. Past it:" "4 × 256 KiB")
  string(FIND "${bounds}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the BOUNDS section of ${PAGE} lacks \"${want}\":\n${bounds}")
  endif()
endforeach()
if(bounds MATCHES "::|k[A-Z][A-Za-z]+|CurlClientOptions|BackgroundMover|`")
  message(FATAL_ERROR "the BOUNDS section of ${PAGE} names code (\"${CMAKE_MATCH_0}\"):\n${bounds}")
endif()
