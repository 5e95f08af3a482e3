# Debian's hardening flags for the installed agent: fortified libc calls,
# stack protection, a read-only relocation table bound at start-up, and a
# position-independent executable (g++ on Debian makes one by default).
# Taken from dpkg-buildflags (with every hardening feature on) where it is
# installed, less its optimisation and debug flags, which the build type
# chooses; a fixed equivalent otherwise. Not with the sanitizers (fuzzing
# builds included) or in Debug builds: _FORTIFY_SOURCE needs optimisation,
# and the sanitizers bring their own checks.

option(AGENT_HARDENING "Build with Debian's hardening flags" ON)
set(AGENT_HARDENED OFF)
if(NOT AGENT_HARDENING OR AGENT_SANITIZE OR AGENT_TSAN OR AGENT_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()
set(AGENT_HARDENED ON)

find_program(AGENT_DPKG_BUILDFLAGS dpkg-buildflags)
set(agent_hardening_compile "")
set(agent_hardening_link "")
if(AGENT_DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${AGENT_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # -O and -g are the build type's; the prefix map names the directory
    # dpkg-buildflags ran in, which is not the source tree.
    list(FILTER flags EXCLUDE REGEX "^(-O.*|-g.*|-ffile-prefix-map=.*)$")
    if(kind STREQUAL "LDFLAGS")
      list(APPEND agent_hardening_link ${flags})
    else()
      list(APPEND agent_hardening_compile ${flags})
    endif()
  endforeach()
else()
  set(agent_hardening_compile -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection
      -fcf-protection -Wformat -Werror=format-security)
  set(agent_hardening_link -Wl,-z,relro -Wl,-z,now)
endif()
list(REMOVE_DUPLICATES agent_hardening_compile)
message(STATUS "Hardening: ${agent_hardening_compile} ${agent_hardening_link}")
# Every library of the agent takes its compile settings from agent_options.
target_compile_options(agent_options INTERFACE ${agent_hardening_compile})
target_link_options(agent_options INTERFACE ${agent_hardening_link})
