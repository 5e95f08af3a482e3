#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "log/log.h"

namespace agent {

// The release, shown by "Starting agent" and --version.
inline constexpr std::string_view kVersion = "1.0.2";
static_assert(kVersion == AGENT_RELEASE_VERSION, "kVersion differs from the project's version in CMakeLists.txt");
// The version of the package this binary was built for: kVersion unless
// the build was given another (a local rebuild, 1.0.2+local1). The
// build_info metric carries it.
inline constexpr std::string_view kPackageVersion = AGENT_PACKAGE_VERSION;

// The log threshold for a loglevel word, matched whole and case-sensitively:
// "debug", "info", "warning", "error"; anything else means INFO.
log::Level ThresholdFromName(std::string_view loglevel);

// The steps after start-up that the entry hands over to.
struct EntryHooks {
  // Prepare: an error means the directories could not be prepared (already
  // logged); the process then ends with status 1.
  std::function<Status()> prepare;
  // Run: returns after a stop request; an error becomes "Runtime failed".
  std::function<Status()> run;
};

// The process entry: checks the arguments, reads the configuration, sets
// the threshold, installs the text logger, logs "Starting agent" and the
// settings, refuses a left-out datapath, plans or files (naming the key),
// then prepares and runs. With "--check CONFIG" it runs RunCheck instead,
// at INFO whatever loglevel says, and never calls the hooks. Every way out
// is an exit with its status.
[[noreturn]] void Main(int argc, const char* const* argv, const EntryHooks& hooks);

}  // namespace agent
