#pragma once

// The disk states that a power cut may leave, built from a record of
// file-system calls under the rules of an ordinary journaling file system:
// - bytes written to a file (and its size changes) are durable once a later
//   fsync or fdatasync of that file, or a syncfs or sync of its file system,
//   has completed; until then they may be lost, kept, or partly kept;
// - a create, link, rename or unlink is durable once a later fsync of the
//   directory it changed (for a rename: the directory it moved the name
//   into), or a syncfs or sync, has completed; until then it may be lost;
//   what is kept of them is kept in the order the calls were made;
// - what was made durable stays.
// An fsync of a file does not make its name durable, and an fsync of a
// directory does not make the files' bytes durable.
//
// For each crash point (before the first recorded call, and after each
// call that touched the files below the root) the model enumerates these
// states: the durable operations, plus of the pending directory operations
// each prefix (none, the first, the first two, ..., all), each combined
// with the pending data of every file lost, kept, or kept up to half of its
// pending bytes (every file at once). A state that two choices give alike
// is listed once per crash point.

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "record.h"

namespace agent::powercut {

struct FileIdLess {
  bool operator()(const FileId& a, const FileId& b) const {
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
  }
};

// The tree below a root as it is on disk: its regular files (with their
// content) and directories. Anything else there is an error.
struct Snapshot {
  struct Node {
    bool dir = false;
    std::string content;
    std::uint32_t mode = 0;
    timespec mtime{};
  };
  FileId root;
  std::map<FileId, Node, FileIdLess> nodes;
  std::map<FileId, std::map<std::string, FileId>, FileIdLess> dirs;
};

Result<Snapshot> TakeSnapshot(const std::string& root);

// text with each media hash in it (128 hexadecimal digits) cut to its first
// 12 digits and "...", for reports.
std::string ShortNames(std::string_view text);

enum class DataChoice { kLost, kKept, kHalf };
const char* ChoiceName(DataChoice choice);

// How much of a file's recorded data a state holds: its first `ops` data
// operations, and the first `partial` bytes of the write after them.
struct ContentPos {
  std::size_t ops = 0;
  std::uint64_t partial = 0;
  friend auto operator<=>(const ContentPos&, const ContentPos&) = default;
};

// One file or directory of a state, by its path below the root.
struct StateEntry {
  std::string path;
  std::size_t inode = 0;  // the model's own number: equal for hard links
  bool dir = false;
  ContentPos pos;  // files only
};

struct CrashState {
  std::size_t point = 0;          // the crash point
  std::size_t names_kept = 0;     // a prefix of the pending directory operations
  std::size_t names_pending = 0;  // of this many
  DataChoice data = DataChoice::kKept;
  std::vector<StateEntry> entries;  // by path
  std::string key;                  // equal exactly for equal states
};

class DiskModel {
 public:
  // Replays ops over snapshot, the tree as it was when the record began.
  // Calls outside the tree are passed over; calls the model cannot follow
  // (a call the recorder marked unsupported, a file of unknown content
  // brought into the tree) are reported by errors().
  DiskModel(Snapshot snapshot, const std::vector<FsOp>& ops);
  ~DiskModel();
  DiskModel(DiskModel&&) noexcept;
  DiskModel& operator=(DiskModel&&) noexcept;

  const std::vector<std::string>& errors() const { return errors_; }

  // Crash point 0 lies before the first call; crash point p > 0 right after
  // the p-th call that touched the tree.
  std::size_t crash_points() const { return points_.size(); }
  // How many recorded entries were complete at crash point p.
  std::size_t OpsBefore(std::size_t point) const { return points_[point]; }

  // The distinct states at crash point p.
  std::vector<CrashState> StatesAt(std::size_t point) const;
  // The state at crash point p with nothing lost: what the disk holds then
  // when the power stays on.
  CrashState Complete(std::size_t point) const;

  std::string Content(std::size_t inode, ContentPos pos) const;
  // Materialises state below dest (an existing empty directory): its
  // directories, files with their content and permission bits, hard links
  // as links, and the times the files had when the record began.
  Status Materialize(const CrashState& state, const std::string& dest) const;
  // Differences between a state and a tree on disk (paths, kinds, content),
  // one line each.
  std::vector<std::string> Differences(const CrashState& state, const Snapshot& disk) const;
  // The recorded calls up to crash point p, the last `context` of them, one
  // line each, with paths below the root.
  std::string Describe(std::size_t point, std::size_t context) const;

  // Figures of the record: calls that touched the tree, and of them flushes.
  std::size_t calls() const { return points_.size() - 1; }
  std::size_t flushes() const { return flushes_; }

 private:
  struct Inode;
  struct Step;

  std::size_t NewInode(const FileId& id, bool dir, std::uint32_t mode, std::size_t parent, const std::string& name);
  std::optional<std::size_t> Find(const FileId& id) const;
  void Resolve(std::size_t index, const FsOp& op);
  void ComputeDurability();
  ContentPos PositionAt(std::size_t inode, std::size_t cut, DataChoice choice) const;
  std::uint32_t ModeAt(std::size_t inode, std::size_t cut) const;
  CrashState BuildState(std::size_t point, std::size_t names_kept, const std::vector<std::size_t>& pending,
                        DataChoice choice) const;
  std::string PathOf(std::size_t dir_inode) const;
  std::string StepText(std::size_t step) const;

  std::vector<Inode> inodes_;
  std::map<FileId, std::size_t, FileIdLess> bound_;  // live kernel ids -> model inodes
  std::vector<Step> steps_;                          // one per recorded entry
  std::vector<std::size_t> name_steps_;              // the directory operations among them
  std::vector<std::size_t> points_;                  // entries done at each crash point
  std::size_t root_ = 0;
  std::map<std::size_t, std::map<std::string, std::size_t>> initial_dirs_;
  std::vector<std::string> errors_;
  std::size_t flushes_ = 0;
};

}  // namespace agent::powercut
