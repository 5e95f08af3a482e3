// Reads a fuzz input as the agent reads its configuration file (from a
// real file, through the same reader) and maps it onto a record.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// The errors whose text ends with the offending line, left-trimmed, line
// break kept.
constexpr std::array<std::string_view, 4> kLineErrors = {
    "unclosed section: ", "missing closing key quote: ", "key-value delimiter not found: ",
    "empty key name: "};

void CheckParseError(std::string_view text, const std::string& message) {
  if (message == "empty section name" || message == "error creating new key: empty key name") return;
  const std::vector<std::string_view> lines = Lines(text);
  for (std::string_view prefix : kLineErrors) {
    if (!message.starts_with(prefix)) continue;
    const std::string_view line = std::string_view(message).substr(prefix.size());
    Require(std::any_of(lines.begin(), lines.end(),
                        [line](std::string_view l) { return ini::TrimLeftSpace(l) == line; }),
            "error names no line of the file");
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
  // opening mark to the end of its line, and the last line read, empty
  // when the file ends with a line break.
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
  Require(std::any_of(lines.begin(), lines.end(), [&from](std::string_view l) { return l.ends_with(from); }),
          "open quote text is not the end of a line of the file");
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

// Maps onto a record as after an earlier read, every text set: a reload
// must never empty a field. flipped starts as given, so that over many
// inputs a word that leaves it alone is told from one that sets it.
void CheckMapping(const ini::File& file, bool flipped) {
  config::AppConfig before;
  before.global = {"t", "l", "d", "a", "m"};
  before.media = {flipped, "r", "p", "f", "g"};
  config::AppConfig after = before;
  config::MapConfig(file, after);
  const ini::Section* global = file.FindSection("global");
  const ini::Section* media = file.FindSection("media");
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
