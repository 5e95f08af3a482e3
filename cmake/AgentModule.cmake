# Shared compile settings and small helpers for the module folders.

add_library(agent_options INTERFACE)
target_compile_options(agent_options INTERFACE -Wall -Wextra)
if(AGENT_WERROR)
  target_compile_options(agent_options INTERFACE -Werror)
  # g++ 12 at -O3 reports std::string concatenation as overlapping memcpy
  # (a known false positive); it stays a warning rather than failing a
  # Release build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(agent_options INTERFACE -Wno-error=restrict)
  endif()
endif()
target_include_directories(agent_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(AGENT_SANITIZE)
  target_compile_options(agent_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(agent_options INTERFACE -fsanitize=address,undefined)
endif()
if(AGENT_TSAN)
  target_compile_options(agent_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(agent_options INTERFACE -fsanitize=thread)
endif()

# agent_module(NAME SOURCES a.cc b.cc DEPS other_lib ...)
# A static library named agent_<NAME>.
function(agent_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(agent_${name} STATIC ${M_SOURCES})
  target_link_libraries(agent_${name} PUBLIC agent_options ${M_DEPS})
endfunction()

# agent_test(NAME SOURCES a_test.cc DEPS agent_x ...)
# One GoogleTest executable named <NAME>_test, its cases registered with CTest.
# Nothing without BUILD_TESTING.
function(agent_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE agent_options ${T_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}_test
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "AGENT_BUILD_DIR=${PROJECT_BINARY_DIR}"
               LABELS "${T_LABELS}")
  # threads_tests builds the executables of the threaded tests alone, for
  # the ThreadSanitizer run, which needs nothing else.
  if(NOT TARGET threads_tests)
    add_custom_target(threads_tests)
  endif()
  if("threads" IN_LIST T_LABELS)
    add_dependencies(threads_tests ${name}_test)
  endif()
endfunction()
