# Installation of the agent as a system service, and its Debian package.
#
# `cmake --install` puts in place: the binary as bin/media-plan-agent, its
# manual page media-plan-agent(8), a commented sample configuration and a
# sample environment file (never over existing ones), the systemd unit, the
# sysusers.d and tmpfiles.d entries, the README with the operator's guide and
# the table of bounds, the changelog and the copyright file. With the prefix /usr the configuration goes to
# /etc/media-plan-agent and the unit to /lib/systemd/system; with any other
# prefix both stay under it (<prefix>/etc/media-plan-agent,
# <prefix>/lib/systemd/system, which systemd also searches). The unit names
# the paths of the prefix actually installed to, so it is written at
# install time.
#
# `cpack -G DEB` builds the package media-plan-agent_<version>_<arch>.deb
# with the prefix /usr, adding the maintainer scripts in packaging/debian.

# Only with the agent itself in the build (see AGENT_ONLY_MODULES).
if(NOT TARGET agent)
  return()
endif()

include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/Hardening.cmake)

set(AGENT_SERVICE_NAME media-plan-agent)
set(AGENT_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(AGENT_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${AGENT_SERVICE_NAME})
set(AGENT_PACKAGE_MAINTAINER "Media plan agent maintainers <media-plan-agent@example.org>"
    CACHE STRING "Maintainer field of the Debian package: a name and a mail address")
# The package's version, the project's unless set: a local rebuild is given
# a version that sorts after the release (1.0.2+local1, in Debian's order),
# so that installing it is an upgrade that keeps the configuration.
set(AGENT_PACKAGE_VERSION "${PROJECT_VERSION}"
    CACHE STRING "Version of the Debian package, e.g. ${PROJECT_VERSION}+local1 for a local rebuild")
if(NOT AGENT_PACKAGE_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "AGENT_PACKAGE_VERSION \"${AGENT_PACKAGE_VERSION}\" is not a version for this package: "
                      "a digit, then letters, digits, \".\", \"+\" or \"~\" (no \"-\": it is a native package)")
endif()

# The Debian changelog names the version being built; a release bumps both.
file(STRINGS ${AGENT_PACKAGING_DIR}/debian/changelog agent_changelog_head LIMIT_COUNT 1)
if(NOT agent_changelog_head MATCHES "^${AGENT_SERVICE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not begin with version ${PROJECT_VERSION}: "
                      "${agent_changelog_head}")
endif()

# The manual page, with the version and the table of bounds (docs/bounds.md)
# filled in, and the changelog, both compressed as Debian policy asks (gzip -9n:
# best compression, no name or time stamp, so the output is reproducible).
find_program(AGENT_GZIP gzip REQUIRED)
set(AGENT_DOCS_BUILD ${PROJECT_BINARY_DIR}/docs)
set(AGENT_MAN_PAGE ${AGENT_DOCS_BUILD}/${AGENT_SERVICE_NAME}.8)
add_custom_command(
  OUTPUT ${AGENT_MAN_PAGE} ${AGENT_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/docs/${AGENT_SERVICE_NAME}.8.in
          -DBOUNDS=${PROJECT_SOURCE_DIR}/docs/bounds.md -DVERSION=${PROJECT_VERSION}
          -DOUT=${AGENT_MAN_PAGE} -P ${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake
  COMMAND ${AGENT_GZIP} -9nkf ${AGENT_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/${AGENT_SERVICE_NAME}.8.in ${PROJECT_SOURCE_DIR}/docs/bounds.md
          ${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake
  COMMENT "Building the manual page"
  VERBATIM)
add_custom_command(
  OUTPUT ${AGENT_DOCS_BUILD}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${AGENT_PACKAGING_DIR}/debian/changelog ${AGENT_DOCS_BUILD}/changelog
  COMMAND ${AGENT_GZIP} -9nkf ${AGENT_DOCS_BUILD}/changelog
  DEPENDS ${AGENT_PACKAGING_DIR}/debian/changelog
  VERBATIM)
add_custom_target(agent_docs ALL DEPENDS ${AGENT_MAN_PAGE}.gz ${AGENT_DOCS_BUILD}/changelog.gz)

# The page must format without a warning, as lintian checks it.
add_test(NAME man_page_format
         COMMAND ${CMAKE_COMMAND} -DPAGE=${AGENT_MAN_PAGE}
                 -P ${PROJECT_SOURCE_DIR}/tests/packaging/man_page_test.cmake)

install(FILES ${AGENT_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${AGENT_DOCS_BUILD}/changelog.gz ${AGENT_PACKAGING_DIR}/debian/copyright
        DESTINATION ${AGENT_DOC_DIR})
install(FILES ${AGENT_PACKAGING_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${AGENT_SERVICE_NAME})
# systemd looks for these under /usr/lib; another prefix keeps them under it.
install(FILES ${AGENT_PACKAGING_DIR}/sysusers.conf DESTINATION lib/sysusers.d RENAME ${AGENT_SERVICE_NAME}.conf)
install(FILES ${AGENT_PACKAGING_DIR}/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME ${AGENT_SERVICE_NAME}.conf)

install(PROGRAMS $<TARGET_FILE:agent>
        DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME ${AGENT_SERVICE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${AGENT_DOC_DIR})
# Beside it as in the source tree, so that the README's links hold.
install(FILES ${PROJECT_SOURCE_DIR}/docs/operating.md ${PROJECT_SOURCE_DIR}/docs/bounds.md
        DESTINATION ${AGENT_DOC_DIR}/docs)

# Values the install script needs, fixed now; the prefix is read there.
install(CODE "
  set(agent_name \"${AGENT_SERVICE_NAME}\")
  set(agent_src \"${AGENT_PACKAGING_DIR}\")
  set(agent_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(agent_docdir \"${AGENT_DOC_DIR}\")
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
  set(AGENT_OPERATING "${CMAKE_INSTALL_PREFIX}/${agent_docdir}/docs/operating.md")
  # StateDirectory= is always under /var/lib.
  set(AGENT_STATE "/var/lib/${agent_name}")

  # install(PROGRAMS) leaves stripping (--strip, CPack) to the script. The
  # compiler's version notes (.comment, .note) go too, as Debian's own
  # packaging tools strip them.
  if(CMAKE_INSTALL_DO_STRIP AND agent_strip)
    execute_process(COMMAND "${agent_strip}" --remove-section=.comment --remove-section=.note
                            "$ENV{DESTDIR}${AGENT_BINARY}"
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
set(CPACK_PACKAGE_VERSION ${AGENT_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps a device's media files and play plans in step with a plan service")
# Lines of at most 80 characters, as Debian's tools show them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "An unattended agent that fetches the current media plan over HTTPS\n"
       "every ten seconds, downloads and verifies the media it needs and\n"
       "writes one subplan file per plan slot. Runs as the systemd service\n"
       "media-plan-agent; an optional metrics file feeds the Prometheus\n"
       "node exporter.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AGENT_PACKAGE_MAINTAINER}")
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
# lintian judges the package of a hardened build only: a sanitizer or Debug
# build lacks the hardening flags on purpose.
if(AGENT_HARDENED)
  set(agent_lint lint)
else()
  set(agent_lint no-lint)
endif()
add_test(NAME packaging_deb_install
         COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/deb_install_test.sh
                 ${PROJECT_BINARY_DIR} ${agent_lint})
set_tests_properties(packaging_deb_install PROPERTIES
                     LABELS packaging
                     SKIP_RETURN_CODE 77
                     TIMEOUT 600
                     RUN_SERIAL TRUE)
