#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ini/ini.h"

namespace agent::config {

// A daily window of local time, in minutes since midnight: [start, end),
// wrapping midnight when end is not after start.
struct DownloadWindow {
  int start = 0;
  int end = 0;
  bool Contains(int minute_of_day) const {
    return start < end ? minute_of_day >= start && minute_of_day < end
                       : minute_of_day >= start || minute_of_day < end;
  }
};

// The configuration record, filled from the INI sections "global" and
// "media". Texts are held byte for byte; nothing is validated.
struct AppConfig {
  struct Global {
    std::string type;      // "type": shown in "Starting agent"
    std::string loglevel;  // "loglevel": the log threshold word
    std::string datapath;  // "datapath": created at start-up
    std::string api;       // "api": placed between "https://" and the path
    // "metrics": the metrics file, rewritten at the end of every cycle;
    // empty: none. Unlike the other fields it follows the file on a
    // reload: a key removed or emptied turns the metrics file off.
    std::string metrics;
  } global;
  struct Media {
    bool flipped = false;    // "flipped": held, unused
    std::string resolution;  // "resolution": held, unused
    std::string plans;       // "plans": the plans directory
    std::string files;       // "files": the media directory
    std::string flags;       // "flags": held, unused
    std::uint64_t maxrate = 0;             // "maxrate": media bytes per second; 0: no cap
    std::optional<DownloadWindow> window = std::nullopt;  // "window": when media may download; none: always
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

// A section or key of the configuration file that the agent does not read:
// most likely a typing error. The default section and its keys (targets of
// value references) are never unknown.
struct UnknownName {
  std::string section;
  std::string key;  // empty for a whole section
};

// The unknown sections, and the unknown keys of the sections "global" and
// "media", each section's keys after it, all in byte order. The keys of an
// unknown section are not listed one by one.
std::vector<UnknownName> FindUnknownNames(const ini::File& file);

// Logs one WARN per name: "Unknown config section" with "section", or
// "Unknown config key" with "section" and "key". Values are never logged:
// a mistyped key may hold a secret.
void WarnUnknownNames(const std::vector<UnknownName>& names);

// The unknown names of the start-up read. ReadConfig(true) runs before the
// text logger exists, so the entry reports these once it is installed; a
// reload reports its own at once.
const std::vector<UnknownName>& StartupUnknownNames();

// The testable core of ReadConfig: which step failed and why. Mapping the
// parsed file onto the record has no failure of its own.
enum class Stage { kStat, kRead };
struct LoadResult {
  std::shared_ptr<const AppConfig> config;  // null on failure
  std::vector<UnknownName> unknown;          // on success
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
// words leave their field as it was; "metrics" alone takes its key's value
// or, without one, the empty text.
void MapConfig(const ini::File& file, AppConfig& config);

}  // namespace agent::config
