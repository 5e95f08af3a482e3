#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace agent::ini {

// The section that holds the keys before the first header.
inline constexpr std::string_view kDefaultSection = "DEFAULT";
// Value references are resolved in at most this many passes ...
inline constexpr int kMaxReferencePasses = 99;
// ... and a pass that would make the value longer than this is not made,
// so references that double a value on every pass cannot exhaust memory.
inline constexpr std::size_t kMaxResolvedLength = 1024 * 1024;

// Hash and equality that accept any text form, so lookups by string_view
// need no temporary string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One named section: its keys with their values as parsed (references not
// yet resolved). Names are compared byte for byte.
class Section {
 public:
  // The stored value of key, or nullptr. Valid until the key is set again.
  const std::string* Find(std::string_view key) const;
  // The number (from 1) of the file line that set key last, or 0 when key
  // is not here or was set without one.
  int Line(std::string_view key) const;
  // Adds key or replaces its value and line: the last occurrence wins.
  void Set(std::string_view key, std::string value, int line = 0);
  std::size_t size() const { return keys_.size(); }
  // The key names, in byte order.
  std::vector<std::string_view> KeyNames() const;

 private:
  struct Entry {
    std::string value;
    int line = 0;
  };
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> keys_;
};

// A parsed INI file: its sections by name, the default one always present.
// Immutable once loaded; safe to read from several threads.
class File {
 public:
  File();

  const Section& Default() const;
  // The section of that name (DEFAULT included), or nullptr.
  const Section* FindSection(std::string_view name) const;
  // The section of that name, created empty when missing.
  Section& AddSection(std::string_view name);
  std::size_t section_count() const { return sections_.size(); }
  // The section names (DEFAULT included), in byte order.
  std::vector<std::string_view> SectionNames() const;

  // The value of key in section (a section of this file) with its value
  // references "%(name)s" resolved: names are looked up in section, then
  // (when absent there or naming key itself) in the default section.
  // Resolution stops, leaving this and later references as they are, at a
  // name found nowhere, after kMaxReferencePasses passes, or before a pass
  // that would exceed kMaxResolvedLength. nullopt when key is not in section.
  // When found is given, each name that a reference was looked up by and
  // found in section itself (not in the default section) is added to it.
  std::optional<std::string> Resolve(const Section& section, std::string_view key,
                                     std::vector<std::string>* found = nullptr) const;

 private:
  std::unordered_map<std::string, Section, TextHash, std::equal_to<>> sections_;
};

// Opens, reads and parses the INI file at path (closing it again), in one
// pass over the file. Never waits to open: only a regular file is read.
// Errors: "open <path>: <reason>", "open <path>: not a regular file" for a
// FIFO or a device, "BOM: read <path>: <reason>" when the first read fails
// (a directory gives "is a directory" so), "read <path>: <reason>" for a
// later one, or the first malformed line's parse error: "line <n>: " and the
// dialect's text, the offending line quoted without its line ending (a line
// feed, and a carriage return before it), so an error is one line of text.
// n counts from 1 and names the line where the header or key line begins.
Result<File> Load(const std::string& path);

}  // namespace agent::ini
