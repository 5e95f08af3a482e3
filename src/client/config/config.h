#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/config/download_window.h"
#include "ini/ini.h"

namespace agent::config {

// The configuration record, filled from the INI sections "global" and
// "media". Texts are held byte for byte and not validated; only the two
// download limits, maxrate and window, must be well formed.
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
    // "maxrate": bytes per second for all media downloads together; 0 for
    // no cap. "window": when media bodies may be downloaded; none for
    // always. Like "metrics" both follow the file on a reload: a key
    // removed or emptied removes the cap or the window.
    std::uint64_t maxrate = 0;
    std::optional<DownloadWindow> window = std::nullopt;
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

// Reads ConfigPath and installs the result as Config; true on success.
// init selects start-up mode: a failure is written on standard error
// through the plain logger and ends the process at once with status 1
// (_exit: no destructors or exit handlers run). In reload mode a failure is
// one ERROR of the text logger ("Reading config failed" or "Config mapping
// failed", with the path and the error, which names the line) and gives
// false: the configuration in force stays, so a device keeps working on a
// file broken while it runs, and a later good reload takes effect.
bool ReadConfig(bool init);

// A section or key of the configuration file that the agent does not read:
// most likely a typing error. The default section and its keys (targets of
// value references) are never unknown.
struct UnknownName {
  std::string section;
  std::string key;  // empty for a whole section
};

// The unknown sections, and the unknown keys of the sections "global" and
// "media", each section's keys after it, all in byte order. The keys of an
// unknown section are not listed one by one. A key that a known key of the
// same section refers to ("%(name)s", as resolution finds it there) is
// known: it serves that key.
std::vector<UnknownName> FindUnknownNames(const ini::File& file);

// Logs one WARN per name: "Unknown config section" with "section", or
// "Unknown config key" with "section" and "key". Values are never logged:
// a mistyped key may hold a secret.
void WarnUnknownNames(const std::vector<UnknownName>& names);

// The unknown names of the start-up read. ReadConfig(true) runs before the
// text logger exists, so the entry reports these once it is installed; a
// reload reports its own at once.
const std::vector<UnknownName>& StartupUnknownNames();

// The error for a key that the agent needs but the file leaves out or
// empty: "key <key> of section [<section>] is missing or empty".
Error MissingKeyError(std::string_view section, std::string_view key);

// The testable core of ReadConfig: which step failed and why.
enum class Stage { kStat, kRead, kMap };
struct LoadResult {
  std::shared_ptr<const AppConfig> config;  // null on failure
  std::vector<UnknownName> unknown;          // on success
  Stage stage = Stage::kStat;
  Error error{std::string()};
};
// Queries the status of the file at path, reads and parses it, and maps it
// onto a copy of base: the new record, or the stage that failed with its
// error ("stat <path>: <reason>", a read or a parse error, a mapping error).
LoadResult LoadConfig(const std::string& path, const AppConfig& base);

// Maps a parsed file onto config: the keys of sections "global" and
// "media" (never the default section) with their references resolved.
// Missing sections and keys, empty texts and booleans outside the accepted
// words leave their field as it was; "metrics", "maxrate" and "window" take
// their key's value or, without one (or with an empty one), their empty
// value: no file, no cap, no window. A maxrate that is not a whole number
// or a window not of the form HH:MM-HH:MM fails the mapping, naming the
// key's line, the key and its value, for example
//   line 9: maxrate = "10k": not a whole number of bytes per second
// config may then be partly changed.
Status MapConfig(const ini::File& file, AppConfig& config);

}  // namespace agent::config
