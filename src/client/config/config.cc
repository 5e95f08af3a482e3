#include "client/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/decimal.h"
#include "log/log.h"

namespace agent::config {
namespace {

std::string g_config_path;

// Readers copy the shared pointer under the lock and read the record after
// releasing it; installed records are never changed, so a reader holds one
// whole record for as long as it likes.
std::mutex g_config_mu;
std::shared_ptr<const AppConfig> g_config = std::make_shared<const AppConfig>();

void Install(std::shared_ptr<const AppConfig> config) {
  std::lock_guard<std::mutex> lock(g_config_mu);
  g_config.swap(config);
}

constexpr std::array<std::string_view, 13> kTrueWords = {
    "1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
constexpr std::array<std::string_view, 13> kFalseWords = {
    "0", "f", "F", "n", "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};

// Start-up reads only; the entry reports them after installing the logger.
std::vector<UnknownName> g_startup_unknown;

// The keys the agent reads, per section.
constexpr std::array<std::string_view, 5> kGlobalKeys = {"type", "loglevel", "datapath", "api", "metrics"};
constexpr std::array<std::string_view, 7> kMediaKeys = {"flipped", "resolution", "plans", "files",
                                                        "flags",   "maxrate",    "window"};

template <std::size_t N>
bool Known(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool IsOneOf(std::string_view word, const std::array<std::string_view, 13>& words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

void MapText(const ini::File& file, const ini::Section& section, std::string_view key,
             std::string& field) {
  std::optional<std::string> value = file.Resolve(section, key);
  if (value && !value->empty()) field = std::move(*value);
}

void MapBool(const ini::File& file, const ini::Section& section, std::string_view key,
             bool& field) {
  const std::optional<std::string> value = file.Resolve(section, key);
  if (!value) return;
  if (IsOneOf(*value, kTrueWords)) field = true;
  if (IsOneOf(*value, kFalseWords)) field = false;
}

// A mapping error of key in section: "line <n>: <key> = <value>: <why>",
// the value quoted as the log quotes texts.
Error ValueError(const ini::Section& section, std::string_view key, std::string_view value,
                 std::string_view why) {
  std::string msg = "line " + std::to_string(section.Line(key)) + ": ";
  msg.append(key).append(" = ");
  log::AppendQuoted(msg, value);
  msg.append(": ").append(why);
  return Error(std::move(msg));
}

// "maxrate": a whole number of bytes per second in decimal digits only (no
// sign, no unit); empty or absent is 0, no cap.
Status MapMaxrate(const ini::File& file, const ini::Section& section, std::uint64_t& field) {
  const std::string value = file.Resolve(section, "maxrate").value_or("");
  std::uint64_t rate = 0;
  if (!value.empty() && !ParseDecimalUint(value, &rate)) {
    const bool digits = value.find_first_not_of("0123456789") == std::string::npos;
    return ValueError(section, "maxrate", value, digits ? "too large" : "not a whole number of bytes per second");
  }
  field = rate;
  return Ok();
}

// "window": HH:MM-HH:MM; empty or absent is no window.
Status MapWindow(const ini::File& file, const ini::Section& section, std::optional<DownloadWindow>& field) {
  const std::string value = file.Resolve(section, "window").value_or("");
  if (value.empty()) {
    field.reset();
    return Ok();
  }
  Result<DownloadWindow> window = ParseDownloadWindow(value);
  if (!window) return ValueError(section, "window", value, window.error().message());
  field = *window;
  return Ok();
}

}  // namespace

void SetConfigPath(std::string path) { g_config_path = std::move(path); }
const std::string& ConfigPath() { return g_config_path; }

std::shared_ptr<const AppConfig> Config() {
  std::lock_guard<std::mutex> lock(g_config_mu);
  return g_config;
}

void InstallConfigForTest(AppConfig config) {
  Install(std::make_shared<const AppConfig>(std::move(config)));
}

Status MapConfig(const ini::File& file, AppConfig& config) {
  // Set, changed or dropped with the file, also on a reload.
  config.global.metrics.clear();
  config.media.maxrate = 0;
  config.media.window.reset();
  if (const ini::Section* global = file.FindSection("global")) {
    MapText(file, *global, "type", config.global.type);
    MapText(file, *global, "loglevel", config.global.loglevel);
    MapText(file, *global, "datapath", config.global.datapath);
    MapText(file, *global, "api", config.global.api);
    MapText(file, *global, "metrics", config.global.metrics);
  }
  if (const ini::Section* media = file.FindSection("media")) {
    MapBool(file, *media, "flipped", config.media.flipped);
    MapText(file, *media, "resolution", config.media.resolution);
    MapText(file, *media, "plans", config.media.plans);
    MapText(file, *media, "files", config.media.files);
    MapText(file, *media, "flags", config.media.flags);
    if (Status s = MapMaxrate(file, *media, config.media.maxrate); !s) return s;
    if (Status s = MapWindow(file, *media, config.media.window); !s) return s;
  }
  return Ok();
}

namespace {

// The keys of section that the known keys refer to, as their resolution
// finds them in section, chains of references included.
template <std::size_t N>
std::vector<std::string> ReferencedKeys(const ini::File& file, const ini::Section& section,
                                        const std::array<std::string_view, N>& known) {
  std::vector<std::string> found;
  for (std::string_view key : known) {
    const std::string* stored = section.Find(key);
    if (stored != nullptr && stored->find('%') != std::string::npos) (void)file.Resolve(section, key, &found);
  }
  return found;
}

}  // namespace

std::vector<UnknownName> FindUnknownNames(const ini::File& file) {
  std::vector<UnknownName> unknown;
  for (std::string_view section_name : file.SectionNames()) {
    const ini::Section& section = *file.FindSection(section_name);
    if (section_name == ini::kDefaultSection) continue;
    if (section_name == "global" || section_name == "media") {
      const bool global = section_name == "global";
      const std::vector<std::string> referenced =
          global ? ReferencedKeys(file, section, kGlobalKeys) : ReferencedKeys(file, section, kMediaKeys);
      for (std::string_view key : section.KeyNames()) {
        const bool known = global ? Known(key, kGlobalKeys) : Known(key, kMediaKeys);
        if (known || std::find(referenced.begin(), referenced.end(), key) != referenced.end()) continue;
        unknown.push_back({std::string(section_name), std::string(key)});
      }
    } else {
      unknown.push_back({std::string(section_name), std::string()});
    }
  }
  return unknown;
}

void WarnUnknownNames(const std::vector<UnknownName>& names) {
  for (const UnknownName& name : names) {
    if (name.key.empty()) {
      LogWarn("Unknown config section", {{"section", name.section}});
    } else {
      LogWarn("Unknown config key", {{"section", name.section}, {"key", name.key}});
    }
  }
}

const std::vector<UnknownName>& StartupUnknownNames() { return g_startup_unknown; }

Error MissingKeyError(std::string_view section, std::string_view key) {
  std::string msg = "key ";
  msg.append(key).append(" of section [").append(section).append("] is missing or empty");
  return Error(std::move(msg));
}

LoadResult LoadConfig(const std::string& path, const AppConfig& base) {
  LoadResult result;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    result.stage = Stage::kStat;
    result.error = SystemError("stat", path, errno);
    return result;
  }
  Result<ini::File> file = ini::Load(path);
  if (!file) {
    result.stage = Stage::kRead;
    result.error = file.error();
    return result;
  }
  auto config = std::make_shared<AppConfig>(base);
  if (Status mapped = MapConfig(*file, *config); !mapped) {
    result.stage = Stage::kMap;
    result.error = mapped.error();
    return result;
  }
  result.config = std::move(config);
  result.unknown = FindUnknownNames(*file);
  return result;
}

bool ReadConfig(bool init) {
  const std::string& path = ConfigPath();
  LoadResult loaded = LoadConfig(path, *Config());
  if (loaded.config) {
    Install(std::move(loaded.config));
    if (init) {
      g_startup_unknown = std::move(loaded.unknown);
    } else {
      WarnUnknownNames(loaded.unknown);
    }
    return true;
  }
  if (!init) {
    LogError(loaded.stage == Stage::kMap ? "Config mapping failed" : "Reading config failed",
             {{"path", path}, {"error", loaded.error}});
    return false;
  }
  // Built here rather than through a printf format, which would cut the
  // offending line of a parse error at its first NUL byte.
  std::string msg;
  switch (loaded.stage) {
    case Stage::kStat:
      msg = "Config problem: ";
      break;
    case Stage::kRead:
      msg = "Fail to read " + path + ": ";
      break;
    case Stage::kMap:
      msg = "Fail to map: ";
      break;
  }
  msg.append(loaded.error.message());
  log::PlainPrint(msg);
  // At once, without destructors: nothing has started yet that needs them.
  ::_exit(1);
}

}  // namespace agent::config
