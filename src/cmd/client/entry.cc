#include "cmd/client/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/write_all.h"
#include "client/config/config.h"
#include "cmd/client/agent_settings.h"
#include "cmd/client/check.h"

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
    "       media-plan-agent --check CONFIG\n"
    "       media-plan-agent -h | --help | --version\n"
    "\n"
    "Keeps this device's media files and play plans in step with the plan\n"
    "service named in CONFIG, an INI file. Runs until SIGINT or SIGTERM;\n"
    "SIGHUP re-reads CONFIG. Log lines go to standard output.\n"
    "\n"
    "--check reads CONFIG and checks its directories, TMPDIR, the trusted\n"
    "roots and the metrics path without changing anything or sending a\n"
    "request; it prints the settings and every problem, and exits with 0\n"
    "when there is none, else 1. Run it as the agent's user.\n"
    "See media-plan-agent(8).\n";

// The line that follows "Wrong arguments number" on standard error.
constexpr std::string_view kUsageLine =
    "Usage: media-plan-agent CONFIG (or --check CONFIG, -h, --help, --version)\n";

// The first of datapath, plans and files, in the order start-up prepares
// them, that the file leaves out or empty: logged as a failed preparation
// ("Directory preparing failed" with the empty path) with an error that
// names the key and its section, and returned. Without this the error
// would read "mkdir : no such file or directory".
Status RequireDirectoryKeys(const config::AppConfig& cfg) {
  const struct {
    std::string_view section, key;
    const std::string& path;
  } keys[] = {{"global", "datapath", cfg.global.datapath},
              {"media", "plans", cfg.media.plans},
              {"media", "files", cfg.media.files}};
  for (const auto& k : keys) {
    if (!k.path.empty()) continue;
    const Error missing = config::MissingKeyError(k.section, k.key);
    LogError("Directory preparing failed", {{"path", k.path}, {"error", missing}});
    return missing;
  }
  return Ok();
}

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
  if (argc == 3 && std::string_view(argv[1]) == "--check") {
    // Everything it finds is shown, whatever the file's loglevel says.
    log::SetThreshold(log::Level::kInfo);
    log::Install();
    std::exit(RunCheck(argv[2], SettingsEnvironment::FromProcess()));
  }
  // "--check" without a file is a slip, not a file of that name (which is
  // still reached as ./--check).
  if (argc != 2 || std::string_view(argv[1]) == "--check") {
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
  // Without an address every plan request fails; the agent still cycles
  // (a reload may bring one), but says why once.
  if (cfg->global.api.empty()) LogWarn("Missing config key", {{"section", "global"}, {"key", "api"}});
  if (!RequireDirectoryKeys(*cfg).ok()) std::exit(1);
  if (!hooks.prepare().ok()) std::exit(1);
  if (const Status ran = hooks.run(); !ran.ok()) {
    LogError("Runtime failed", {{"error", ran.error()}});
    std::exit(1);
  }
  LogInfo("Stopped");
  std::exit(0);
}

}  // namespace agent
