# Builds the manual page: cmake -DIN=<page.in> -DBOUNDS=<bounds.md>
#   -DVERSION=<version> -DOUT=<page> -P ManPage.cmake
# Fills in the version and the table of bounds, taken from the rows of the
# first table in the bounds document (docs/bounds.md), so that both always
# agree.

file(READ "${BOUNDS}" document)
# The first block of lines that begin with "|".
string(FIND "${document}" "\n|" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${BOUNDS} holds no table")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${document}" ${start} -1 section)
string(REGEX MATCH "^(\\|[^\n]*\n?)+" section "${section}")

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
# One paragraph per row, which reads better than columns in a terminal:
#   <bound> (bold)
#     <value>. Past it: <what happens>.
# The manual speaks to an administrator: the table's column of names in the
# code is left out, and so is a name in the code written in parentheses
# after a value, as in "100 000 (`model::kMaxAdverts`)".
set(rows "")
set(header TRUE)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^\\|" OR line MATCHES "^\\|[-| :]+\\|$")  # not a row, or the rule under the header
    continue()
  endif()
  string(REGEX REPLACE "^\\|(.*)\\|$" "\\1" line "${line}")
  string(REPLACE "|" ";" cells "${line}")
  if(header)
    set(header FALSE)
    set(columns "")
    foreach(cell IN LISTS cells)
      string(STRIP "${cell}" cell)
      list(APPEND columns "${cell}")
    endforeach()
    list(FIND columns "Bound" bound_at)
    list(FIND columns "Value" value_at)
    list(FIND columns "Past it" past_at)
    if(bound_at EQUAL -1 OR value_at EQUAL -1 OR past_at EQUAL -1)
      message(FATAL_ERROR "the \"Bounds\" table of ${BOUNDS} lacks a column \"Bound\", \"Value\" or \"Past it\": ${line}")
    endif()
    list(LENGTH columns column_count)
    continue()
  endif()
  list(LENGTH cells count)
  if(NOT count EQUAL column_count)
    message(FATAL_ERROR "a row of the \"Bounds\" table of ${BOUNDS} has ${count} cells, not ${column_count}: ${line}")
  endif()
  list(GET cells ${bound_at} bound)
  list(GET cells ${value_at} value)
  list(GET cells ${past_at} past)
  string(REGEX REPLACE " *\\(`[^`]*`\\)" "" value "${value}")
  string(REGEX REPLACE " *\\(`[^`]*`\\)" "" past "${past}")
  roff_text(bound "${bound}")
  roff_text(value "${value}")
  roff_text(past "${past}")
  string(APPEND rows ".TP\n.B ${bound}\n${value}. Past it: ${past}.\n")
endforeach()
if(rows STREQUAL "")
  message(FATAL_ERROR "no rows in the \"Bounds\" table of ${BOUNDS}")
endif()

string(STRIP "${rows}" AGENT_BOUNDS_TABLE)
string(REPLACE "@SEMI@" ";" AGENT_BOUNDS_TABLE "${AGENT_BOUNDS_TABLE}")
set(AGENT_VERSION "${VERSION}")
configure_file("${IN}" "${OUT}" @ONLY)
