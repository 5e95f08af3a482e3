# Installation of the agent as a system service, and its Debian package.
#
# `cmake --install` puts in place: the binary as bin/media-plan-agent, a
# commented sample configuration and a sample environment file (never over
# existing ones), the systemd unit and the README. With the prefix /usr the
# configuration goes to /etc/media-plan-agent and the unit to
# /lib/systemd/system; with any other prefix both stay under it
# (<prefix>/etc/media-plan-agent, <prefix>/lib/systemd/system, which systemd
# also searches). The unit names the paths of the prefix actually installed
# to, so it is written at install time.
#
# `cpack -G DEB` builds the package media-plan-agent_<version>_<arch>.deb
# with the prefix /usr, adding the maintainer scripts in packaging/debian.

# Only with the agent itself in the build (see AGENT_ONLY_MODULES).
if(NOT TARGET agent)
  return()
endif()

include(GNUInstallDirs)

set(AGENT_SERVICE_NAME media-plan-agent)
set(AGENT_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(PROGRAMS $<TARGET_FILE:agent>
        DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME ${AGENT_SERVICE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${AGENT_SERVICE_NAME})

# Values the install script needs, fixed now; the prefix is read there.
install(CODE "
  set(agent_name \"${AGENT_SERVICE_NAME}\")
  set(agent_src \"${AGENT_PACKAGING_DIR}\")
  set(agent_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(agent_docdir \"${CMAKE_INSTALL_DATAROOTDIR}/doc/${AGENT_SERVICE_NAME}\")
  set(agent_build \"${PROJECT_BINARY_DIR}/packaging\")
  set(agent_strip \"${CMAKE_STRIP}\")
")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(agent_etc "/etc/${agent_name}")
    set(agent_units "/lib/systemd/system")
  else()
    set(agent_etc "${CMAKE_INSTALL_PREFIX}/etc/${agent_name}")
    set(agent_units "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
  set(AGENT_BINARY "${CMAKE_INSTALL_PREFIX}/${agent_bindir}/${agent_name}")
  set(AGENT_CONFIG "${agent_etc}/agent.ini")
  set(AGENT_ENVIRONMENT "${agent_etc}/environment")
  set(AGENT_README "${CMAKE_INSTALL_PREFIX}/${agent_docdir}/README.md")

  # install(PROGRAMS) leaves stripping (--strip, CPack) to the script.
  if(CMAKE_INSTALL_DO_STRIP AND agent_strip)
    execute_process(COMMAND "${agent_strip}" "$ENV{DESTDIR}${AGENT_BINARY}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()

  # An operator's edited configuration is never overwritten.
  foreach(file agent.ini environment)
    if(EXISTS "$ENV{DESTDIR}${agent_etc}/${file}")
      message(STATUS "Keeping existing: $ENV{DESTDIR}${agent_etc}/${file}")
    elseif(file STREQUAL "environment")
      # May come to hold a proxy password: root only (systemd reads it).
      file(INSTALL DESTINATION "${agent_etc}" TYPE FILE FILES "${agent_src}/${file}"
           PERMISSIONS OWNER_READ OWNER_WRITE)
    else()
      file(INSTALL DESTINATION "${agent_etc}" TYPE FILE FILES "${agent_src}/${file}")
    endif()
  endforeach()

  set(unit "${agent_build}/${agent_name}.service")
  configure_file("${agent_src}/${agent_name}.service.in" "${unit}" @ONLY)
  file(INSTALL DESTINATION "${agent_units}" TYPE FILE FILES "${unit}")
]])

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AGENT_SERVICE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps a device's media files and play plans in step with a plan service")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "An unattended agent that fetches the current media plan over HTTPS "
       "every ten seconds, downloads and verifies the media it needs and "
       "writes one subplan file per plan slot. Runs as the systemd service "
       "media-plan-agent.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Media plan agent maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "file:///usr/share/doc/${AGENT_SERVICE_NAME}/README.md")
find_program(AGENT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(AGENT_DPKG_SHLIBDEPS)
  # The library dependencies, worked out from the binary.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "adduser, libc6 (>= 2.36), libstdc++6 (>= 12), libcurl4 (>= 7.88), libssl3 (>= 3.0)")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
# dpkg keeps an operator's edits of these over upgrades and removes them on
# purge only.
set(AGENT_CONFFILES ${PROJECT_BINARY_DIR}/packaging/conffiles)
file(WRITE ${AGENT_CONFFILES}
     "/etc/${AGENT_SERVICE_NAME}/agent.ini\n/etc/${AGENT_SERVICE_NAME}/environment\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${AGENT_PACKAGING_DIR}/debian/postinst
    ${AGENT_PACKAGING_DIR}/debian/prerm
    ${AGENT_PACKAGING_DIR}/debian/postrm
    ${AGENT_CONFFILES})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# CI: build the package, install it without a running systemd, verify the
# unit and run its ExecStart line as the service user up to the first cycle.
# Needs root (dpkg); skipped otherwise.
add_test(NAME packaging_deb_install
         COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/deb_install_test.sh
                 ${PROJECT_BINARY_DIR})
set_tests_properties(packaging_deb_install PROPERTIES
                     LABELS packaging
                     SKIP_RETURN_CODE 77
                     TIMEOUT 600
                     RUN_SERIAL TRUE)
