#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ini/ini.h"

namespace agent::config {

// The configuration record, filled from the INI sections "global" and
// "media". Texts are held byte for byte; nothing is validated.
struct AppConfig {
  struct Global {
    std::string type;      // "type": shown in "Starting agent"
    std::string loglevel;  // "loglevel": the log threshold word
    std::string datapath;  // "datapath": created at start-up
    std::string api;       // "api": placed between "https://" and the path
  } global;
  struct Media {
    bool flipped = false;    // "flipped": held, unused
    std::string resolution;  // "resolution": held, unused
    std::string plans;       // "plans": the plans directory
    std::string files;       // "files": the media directory
    std::string flags;       // "flags": held, unused
  } media;
};

// The configuration file's path, exactly as given on the command line. Set
// once by the entry before the first ReadConfig.
void SetConfigPath(std::string path);
const std::string& ConfigPath();

// The configuration in force: one whole, immutable record. A reload installs
// a new record in one step; a holder of the old one keeps it unchanged.
// Never null; all texts empty and flipped false before the first read.
// Safe from any thread.
std::shared_ptr<const AppConfig> Config();

// Test hook: installs config as the configuration in force, as a
// successful read would.
void InstallConfigForTest(AppConfig config);

// Reads ConfigPath and installs the result as Config. init selects start-up
// mode (failures on standard error through the plain logger) or reload mode
// (failures at ERROR through the text logger). On any failure it writes one
// message and ends the process at once with status 1 (_exit: no destructors
// or exit handlers run, so a reload may fail on any thread); it returns only
// on success.
void ReadConfig(bool init);

// The testable core of ReadConfig: which step failed and why. Mapping the
// parsed file onto the record has no failure of its own.
enum class Stage { kStat, kRead };
struct LoadResult {
  std::shared_ptr<const AppConfig> config;  // null on failure
  Stage stage = Stage::kStat;
  Error error{std::string()};
};
// Queries the status of the file at path, reads and parses it, and maps it
// onto a copy of base: the new record, or the stage that failed with its
// error ("stat <path>: <reason>", a read or a parse error).
LoadResult LoadConfig(const std::string& path, const AppConfig& base);

// Maps a parsed file onto config: the keys of sections "global" and
// "media" (never the default section) with their references resolved.
// Missing sections and keys, empty texts and booleans outside the accepted
// words leave their field as it was.
void MapConfig(const ini::File& file, AppConfig& config);

}  // namespace agent::config
