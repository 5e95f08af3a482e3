# Builds the manual page: cmake -DIN=<page.in> -DREADME=<README.md>
#   -DVERSION=<version> -DOUT=<page> -P ManPage.cmake
# Fills in the version and the table of bounds, taken from the rows of the
# table in the README's "Bounds" section, so that both always agree.

file(READ "${README}" readme)
string(FIND "${readme}" "\n## Bounds\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${README} has no \"## Bounds\" section")
endif()
string(SUBSTRING "${readme}" ${start} -1 section)
string(SUBSTRING "${section}" 1 -1 section)
string(FIND "${section}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${section}" 0 ${end} section)
endif()

# CMake lists split at ";" and keep "[...]" whole: both are hidden while the
# text is cut into lines and cells, and restored at the end.
string(REPLACE ";" "@SEMI@" section "${section}")
string(REPLACE "[" "@LB@" section "${section}")
string(REPLACE "]" "@RB@" section "${section}")

# Text for roff: no backticks, backslashes and minus signs escaped, and no
# line that begins with a control character. ";" stays hidden.
function(roff_text out text)
  string(STRIP "${text}" text)
  string(REPLACE "@LB@" "[" text "${text}")
  string(REPLACE "@RB@" "]" text "${text}")
  string(REPLACE "`" "" text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REPLACE "\n" ";" lines "${section}")
# One paragraph per row, which reads better than four columns in a terminal:
#   <bound> (bold)
#     <name in the code> (italic), <value>. Past it: <what happens>.
set(rows "")
set(header TRUE)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^\\|" OR line MATCHES "^\\|[-| :]+\\|$")  # not a row, or the rule under the header
    continue()
  endif()
  if(header)
    set(header FALSE)
    continue()
  endif()
  string(REGEX REPLACE "^\\|(.*)\\|$" "\\1" line "${line}")
  string(REPLACE "|" ";" cells "${line}")
  list(LENGTH cells count)
  if(NOT count EQUAL 4)
    message(FATAL_ERROR "a row of the \"Bounds\" table of ${README} has ${count} cells, not 4: ${line}")
  endif()
  set(texts "")
  foreach(cell IN LISTS cells)
    roff_text(text "${cell}")
    list(APPEND texts "${text}")
  endforeach()
  list(GET texts 0 bound)
  list(GET texts 1 name)
  list(GET texts 2 value)
  list(GET texts 3 past)
  string(APPEND rows ".TP\n.B ${bound}\n\\fI${name}\\fR, ${value}. Past it: ${past}.\n")
endforeach()
if(rows STREQUAL "")
  message(FATAL_ERROR "no rows in the \"Bounds\" table of ${README}")
endif()

string(STRIP "${rows}" AGENT_BOUNDS_TABLE)
string(REPLACE "@SEMI@" ";" AGENT_BOUNDS_TABLE "${AGENT_BOUNDS_TABLE}")
set(AGENT_VERSION "${VERSION}")
configure_file("${IN}" "${OUT}" @ONLY)
