#include "cmd/client/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/write_all.h"
#include "client/config/config.h"
#include "cmd/client/agent_settings.h"

namespace agent {

log::Level ThresholdFromName(std::string_view loglevel) {
  if (loglevel == "debug") return log::Level::kDebug;
  if (loglevel == "warning") return log::Level::kWarn;
  if (loglevel == "error") return log::Level::kError;
  return log::Level::kInfo;
}

namespace {

constexpr std::string_view kUsage =
    "Usage: media-plan-agent CONFIG\n"
    "       media-plan-agent -h | --help | --version\n"
    "\n"
    "Keeps this device's media files and play plans in step with the plan\n"
    "service named in CONFIG, an INI file. Runs until SIGINT or SIGTERM;\n"
    "SIGHUP re-reads CONFIG. Log lines go to standard output.\n"
    "See media-plan-agent(8).\n";

// The line that follows "Wrong arguments number" on standard error.
constexpr std::string_view kUsageLine = "Usage: media-plan-agent CONFIG (or -h, --help, --version)\n";

// Writes text to standard output and ends the process with status 0.
[[noreturn]] void PrintAndExit(std::string_view text) {
  // A failure is dropped: nothing could report it.
  (void)WriteAll(STDOUT_FILENO, text, "standard output");
  std::exit(0);
}

}  // namespace

void Main(int argc, const char* const* argv, const EntryHooks& hooks) {
  // Only as the single argument; a configuration file of one of these names
  // is still reached as ./-h or ./--help.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    PrintAndExit(kUsage);
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    PrintAndExit("media-plan-agent " + std::string(kVersion) + "\n");
  }
  if (argc != 2) {
    log::PlainPrint("Wrong arguments number");
    (void)WriteAll(STDERR_FILENO, kUsageLine, "standard error");
    std::exit(1);
  }
  config::SetConfigPath(argv[1]);
  const std::string& path = config::ConfigPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log::PlainPrintf("Config problem: %s", SystemError("stat", path, errno).message().c_str());
    std::exit(1);
  }
  config::ReadConfig(true);
  const auto cfg = config::Config();
  log::SetThreshold(ThresholdFromName(cfg->global.loglevel));
  log::Install();
  LogInfo("Starting agent", {{"version", kVersion},
                             {"type", cfg->global.type},
                             {"loglevel", cfg->global.loglevel}});
  LogAgentSettings(DescribeSettings(*cfg, SettingsEnvironment::FromProcess()));
  config::WarnUnknownNames(config::StartupUnknownNames());
  if (!hooks.prepare().ok()) std::exit(1);
  if (const Status ran = hooks.run(); !ran.ok()) {
    LogError("Runtime failed", {{"error", ran.error()}});
    std::exit(1);
  }
  LogInfo("Stopped");
  std::exit(0);
}

}  // namespace agent
