#include "cmd/client/entry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "client/config/config.h"

namespace agent {

log::Level ThresholdFromName(std::string_view loglevel) {
  if (loglevel == "debug") return log::Level::kDebug;
  if (loglevel == "warning") return log::Level::kWarn;
  if (loglevel == "error") return log::Level::kError;
  return log::Level::kInfo;
}

void Main(int argc, const char* const* argv, const EntryHooks& hooks) {
  if (argc != 2) {
    log::PlainPrint("Wrong arguments number");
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
  if (!hooks.prepare().ok()) std::exit(1);
  if (const Status ran = hooks.run(); !ran.ok()) {
    LogError("Runtime failed", {{"error", ran.error()}});
    std::exit(1);
  }
  LogInfo("Stopped");
  std::exit(0);
}

}  // namespace agent
