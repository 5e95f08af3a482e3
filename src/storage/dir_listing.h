#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace agent::storage {

// One directory entry: its name and the modification time of the entry
// itself (a symbolic link is described, not followed).
struct DirEntry {
  std::string_view name;  // NUL-terminated; owned by the DirListing
  std::int64_t mtime_sec;
  std::int64_t mtime_nsec;
  std::uint64_t size = 0;  // in bytes
  bool regular = false;    // a regular file (never a link to one)
};

// A snapshot of a directory's entries ("." and ".." left out), sorted by
// name in ascending byte order, together with the open directory so that
// entries can be removed relative to it. Names live in a few large blocks
// owned by the listing, so reading costs no allocation per entry. Moving a
// listing keeps every name view valid. Not thread-safe; one owner.
class DirListing {
 public:
  // Whether the listing carries each entry's modification time, size and
  // kind (one status query per entry) or names only (those are then zero).
  enum class Times { kWith, kWithout };

  // Lists dir. Fails when the directory cannot be opened or read, or when
  // an entry's status cannot be queried; the error names the path
  // ("open <dir>: no such file or directory"). An entry that vanishes
  // between being read and being queried is left out of the listing.
  static Result<DirListing> Read(const std::string& dir, Times times = Times::kWith);

  const std::string& dir() const { return dir_; }
  const std::vector<DirEntry>& entries() const { return entries_; }

  // Removes one listed entry, relative to the listed directory: a file,
  // link or other non-directory is unlinked, a directory is removed only
  // when empty. The error reads "remove <dir>/<name>: <reason>".
  Status Remove(const DirEntry& entry) const;

  // dir + "/" + name, as the entry is named in logs and errors.
  std::string PathOf(std::string_view name) const;

 private:
  explicit DirListing(std::string dir, UniqueFd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}

  Status ReadEntries();
  Status StatEntries();
  char* StoreName(const char* name, std::size_t len);

  std::string dir_;
  UniqueFd fd_;
  std::vector<DirEntry> entries_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = 0;
};

}  // namespace agent::storage
