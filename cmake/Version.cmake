# The versions the agent reports, and how they reach the code.
#
# PROJECT_VERSION (project() in CMakeLists.txt) is the release: the
# "Starting agent" line and --version show it. AGENT_PACKAGE_VERSION is the
# version of the package being built, the release's unless set: a local
# rebuild is given a version that sorts after the release (1.0.2+local1, in
# Debian's order), so that installing it is an upgrade that keeps the
# configuration. The build_info metric carries it, so a fleet shows which
# build each device runs. Both reach the entry as compile definitions
# (src/cmd/client/CMakeLists.txt).
set(AGENT_PACKAGE_VERSION "${PROJECT_VERSION}"
    CACHE STRING "Version of the Debian package, e.g. ${PROJECT_VERSION}+local1 for a local rebuild")
if(NOT AGENT_PACKAGE_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "AGENT_PACKAGE_VERSION \"${AGENT_PACKAGE_VERSION}\" is not a version for this package: "
                      "a digit, then letters, digits, \".\", \"+\" or \"~\" (no \"-\": it is a native package)")
endif()
