// Reads a fuzz input as the agent reads its configuration file (from a
// real file, through the same reader) and maps it onto a record.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/config/config.h"
#include "fuzz/checks.h"
#include "fuzz/quoted_text.h"
#include "ini/ini.h"
#include "ini/space.h"

namespace agent::fuzz {
namespace {

// One in-memory file, rewritten for every input and opened by its
// /proc/self/fd path, so each read opens a fresh file description.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("agent-ini-fuzz", MFD_CLOEXEC)) {
    Require(fd_ >= 0, "memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }

  const std::string& Write(std::string_view text) {
    Require(ftruncate(fd_, 0) == 0, "ftruncate failed");
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      Require(n > 0, "pwrite failed");
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

// The lines of the text as the reader hands them to the parser: after a
// leading byte-order mark, each with its line feed.
std::vector<std::string_view> Lines(std::string_view text) {
  for (std::string_view mark : {"\xEF\xBB\xBF", "\xFE\xFF", "\xFF\xFE"}) {
    if (text.starts_with(mark)) {
      text.remove_prefix(mark.size());
      break;
    }
  }
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::size_t len = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

// The line without its line ending: a line feed and a carriage return
// before it.
std::string_view WithoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The errors whose text ends with the offending line, left-trimmed, without
// its line ending.
constexpr std::array<std::string_view, 4> kLineErrors = {
    "unclosed section: ", "missing closing key quote: ", "key-value delimiter not found: ",
    "empty key name: "};

// Every parse error begins "line <n>: ", n naming a line of the file (from
// 1) that a header or key line began on; the rest is one of the dialect's
// texts about that very line, and holds no line feed of the file.
void CheckParseError(std::string_view text, const std::string& full_message) {
  const std::vector<std::string_view> lines = Lines(text);
  std::string_view message = full_message;
  Require(message.starts_with("line "), "parse error names no line");
  message.remove_prefix(5);
  std::size_t n = 0;
  std::size_t digits = 0;
  while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9' && n <= lines.size()) {
    n = n * 10 + static_cast<std::size_t>(message[digits] - '0');
    ++digits;
  }
  Require(digits > 0 && message.substr(digits, 2) == ": ", "parse error's line number is malformed");
  Require(n >= 1 && n <= lines.size(), "parse error names a line the file does not have");
  message.remove_prefix(digits + 2);
  const std::string_view named = ini::TrimLeftSpace(lines[n - 1]);

  if (message == "empty section name") {
    Require(named.starts_with("[]"), "empty section reported for a named one");
    return;
  }
  if (message == "error creating new key: empty key name") {
    Require(named.starts_with('"') || named.starts_with('`'), "empty quoted name reported for an unquoted one");
    return;
  }
  for (std::string_view prefix : kLineErrors) {
    if (!message.starts_with(prefix)) continue;
    const std::string_view line = message.substr(prefix.size());
    Require(line == WithoutLineEnd(named), "error quotes another line than the one it names");
    if (prefix == kLineErrors[0]) {
      Require(line.starts_with('[') && line.find(']') == std::string_view::npos,
              "unclosed section reported for a closed one");
    } else if (prefix == kLineErrors[1]) {
      Require(line.starts_with('"') || line.starts_with('`'), "missing quote reported for an unquoted name");
    } else if (prefix == kLineErrors[2]) {
      if (!line.starts_with('"') && !line.starts_with('`')) {
        Require(line.find_first_of("=:") == std::string_view::npos,
                "missing delimiter reported for a line that has one");
      }
    } else {
      Require(line.starts_with('=') || line.starts_with(':'), "empty key name reported for a named key");
    }
    return;
  }
  // "missing closing key quote from %q to %q": the value text from its
  // opening mark to the end of the named line (without its line ending),
  // and the last line read, empty when the file ends with a line break.
  constexpr std::string_view kOpen = "missing closing key quote from ";
  Require(message.starts_with(kOpen), "error text is not one of the dialect's");
  const std::string_view m = message;
  std::size_t p = kOpen.size();
  std::string from, to;
  Require(ReadQuoted(m, &p, &from), "first %q of an open quote is malformed");
  Require(m.substr(p, 4) == " to ", "open quote error lacks \" to \"");
  p += 4;
  Require(ReadQuoted(m, &p, &to) && p == m.size(), "second %q of an open quote is malformed");
  Require(from.starts_with("\"\"\"") || from.starts_with('`'), "open quote text starts with no mark");
  Require(WithoutLineEnd(named).ends_with(from), "open quote text is not the end of the line it names");
  if (text.ends_with('\n')) {
    Require(to.empty(), "file ends with a line break, yet a last line is named");
  } else {
    Require(to.empty() || (!lines.empty() && lines.back() == to), "open quote error names a line that is not the last");
  }
}

constexpr std::array<std::string_view, 13> kTrueWords = {
    "1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
constexpr std::array<std::string_view, 13> kFalseWords = {
    "0", "f", "F", "n", "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};

bool OneOf(std::string_view word, const std::array<std::string_view, 13>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// A mapped text field either keeps the previous value (key absent or
// resolving to nothing) or takes the key's resolved value from its own
// section; it is never emptied, and never longer than the resolution
// bound unless the stored value itself is.
void CheckText(const ini::File& file, const ini::Section* section, std::string_view key,
               const std::string& before, const std::string& after) {
  Require(!after.empty(), "mapping emptied a text field");
  const std::string* stored = section ? section->Find(key) : nullptr;
  if (stored == nullptr) {
    Require(after == before, "a field without its key changed");
    return;
  }
  const std::optional<std::string> resolved = file.Resolve(*section, key);
  Require(resolved.has_value(), "a stored key did not resolve");
  Require(resolved->size() <= std::max(ini::kMaxResolvedLength, stored->size()),
          "resolved value beyond the length bound");
  Require(after == (resolved->empty() ? before : *resolved), "field does not hold its key's value");
}

// What "maxrate" must map to: its resolved value as a whole number, 0
// when empty or absent; nullopt for a value the mapping must refuse.
std::optional<std::uint64_t> WantMaxrate(const ini::File& file, const ini::Section* media) {
  const std::string value = media ? file.Resolve(*media, "maxrate").value_or("") : "";
  unsigned __int128 rate = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    rate = rate * 10 + static_cast<unsigned>(c - '0');
    if (rate > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint64_t>(rate);
}

// Maps onto a record as after an earlier read, every text set: a reload
// must never empty a field. flipped starts as given, so that over many
// inputs a word that leaves it alone is told from one that sets it.
void CheckMapping(const ini::File& file, bool flipped) {
  config::AppConfig before;
  before.global = {"t", "l", "d", "a", "m"};
  before.media.flipped = flipped;
  before.media.resolution = "r";
  before.media.plans = "p";
  before.media.files = "f";
  before.media.flags = "g";
  before.media.maxrate = 3;
  before.media.window = config::DownloadWindow{1, 2};
  config::AppConfig after = before;
  const Status mapped = config::MapConfig(file, after);
  const ini::Section* global = file.FindSection("global");
  const ini::Section* media = file.FindSection("media");

  // The two download limits: well formed, or the mapping fails naming the
  // first bad one's line and key (maxrate before window).
  const std::optional<std::uint64_t> maxrate = WantMaxrate(file, media);
  const std::string window_text = media ? file.Resolve(*media, "window").value_or("") : "";
  const bool window_ok = window_text.empty() || config::ParseDownloadWindow(window_text).ok();
  if (!maxrate || !window_ok) {
    Require(!mapped.ok(), "a bad maxrate or window was mapped");
    const std::string_view key = !maxrate ? "maxrate" : "window";
    const std::string want = "line " + std::to_string(media->Line(key)) + ": " + std::string(key) + " = ";
    Require(mapped.error().message().starts_with(want), "mapping error names another line or key");
    Require(mapped.error().message().find('\n') == std::string::npos, "mapping error spans lines");
    return;
  }
  Require(mapped.ok(), "mapping failed on well-formed values");
  Require(after.media.maxrate == *maxrate, "maxrate does not follow its key");
  if (window_text.empty()) {
    Require(!after.media.window.has_value(), "an absent or empty window left one in force");
  } else {
    Require(after.media.window == *config::ParseDownloadWindow(window_text), "window does not follow its key");
  }

  CheckText(file, global, "type", before.global.type, after.global.type);
  CheckText(file, global, "loglevel", before.global.loglevel, after.global.loglevel);
  CheckText(file, global, "datapath", before.global.datapath, after.global.datapath);
  CheckText(file, global, "api", before.global.api, after.global.api);
  // metrics alone follows the file: its key's value, empty without one.
  const bool has_metrics = global != nullptr && global->Find("metrics") != nullptr;
  Require(after.global.metrics == (has_metrics ? file.Resolve(*global, "metrics").value_or("") : ""),
          "metrics does not follow its key");
  CheckText(file, media, "resolution", before.media.resolution, after.media.resolution);
  CheckText(file, media, "plans", before.media.plans, after.media.plans);
  CheckText(file, media, "files", before.media.files, after.media.files);
  CheckText(file, media, "flags", before.media.flags, after.media.flags);
  bool want = flipped;
  if (media != nullptr) {
    if (const std::optional<std::string> word = file.Resolve(*media, "flipped")) {
      if (OneOf(*word, kTrueWords)) want = true;
      if (OneOf(*word, kFalseWords)) want = false;
    }
  }
  Require(after.media.flipped == want, "flipped does not follow the boolean words");
}

}  // namespace

void CheckIniConfig(std::string_view text) {
  static MemoryFile file;
  const std::string& path = file.Write(text);
  Result<ini::File> parsed = ini::Load(path);
  if (!parsed) {
    CheckParseError(text, parsed.error().message());
    return;
  }
  Require(parsed->FindSection(ini::kDefaultSection) != nullptr, "no default section");
  CheckMapping(*parsed, text.size() % 2 == 1);
}

}  // namespace agent::fuzz
