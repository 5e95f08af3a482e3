/*
 * Builds a model of what a power cut could leave in a directory tree. The tree's snapshot and the
 * recorded file-system calls are turned into steps on numbered inodes, and each name or data step
 * is given the first later flush that makes it durable. Every step that touches the tree becomes a
 * crash point. StatesAt lists the distinct states at one point: it keeps a prefix of the unflushed
 * name changes and loses, keeps or half-keeps each file's unflushed bytes; Complete is the state
 * with nothing lost. Materialize writes a state into a directory, Differences compares a state
 * with a snapshot, and Describe prints the steps that lead to a point.
 */
#include "disk_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <set>

#include "base/unique_fd.h"
#include "base/write_all.h"
#include "testing/temp_dir.h"

namespace agent::powercut {
namespace {

// The durable_at of a step that no later flush covers; it is larger than any cut, so such a step
// is never durable at any crash point.
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
// The parent of an inode that has never been named below the root; PathOf then reports it as
// outside.
constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();

// Device plus inode number identifies a file whatever its name, so hard links to one file share a
// single snapshot node.
FileId IdOf(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Records every entry of one directory and then recurses into its subdirectories. Nesting deeper
// than 64 levels, an entry that cannot be stat'ed, a file that cannot be read whole, or anything
// that is neither a regular file nor a directory fails the whole snapshot.
Status SnapshotDir(const std::string& path, const FileId& id, Snapshot& snapshot, int depth) {
  if (depth > 64) return Error("snapshot " + path + ": too deep");
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return SystemError("opendir", path, errno);
  // std::map references stay valid while the recursion below inserts more directories, so this
  // reference can be filled in place.
  std::map<std::string, FileId>& entries = snapshot.dirs[id];
  // Subdirectories are walked only after closedir, so at most one directory stream is open at any
  // time, however deep the tree.
  std::vector<std::pair<std::string, FileId>> subdirs;
  Status status;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat st;
    // lstat and not stat, so a symbolic link is seen as itself and rejected below instead of being
    // followed.
    if (::lstat(child.c_str(), &st) != 0) {
      status = SystemError("lstat", child, errno);
      break;
    }
    Snapshot::Node node;
    // Only the permission bits are kept; the file type is held by dir.
    node.mode = st.st_mode & 07777;
    node.mtime = st.st_mtim;
    if (S_ISDIR(st.st_mode)) {
      node.dir = true;
      subdirs.emplace_back(child, IdOf(st));
    } else if (S_ISREG(st.st_mode)) {
      node.content = testing::ReadFile(child);
      // A file whose size changed while it was being read makes the snapshot fail, rather than
      // record content that never existed as a whole.
      if (node.content.size() != static_cast<std::size_t>(st.st_size)) {
        status = Error("snapshot " + child + ": could not read it whole");
        break;
      }
    } else {
      status = Error("snapshot " + child + ": neither a regular file nor a directory");
      break;
    }
    entries[name] = IdOf(st);
    snapshot.nodes.emplace(IdOf(st), std::move(node));
  }
  ::closedir(d);
  // Any error inside the loop is returned only after closedir, so the stream is not leaked.
  if (!status) return status;
  for (const auto& [child, child_id] : subdirs) {
    if (Status s = SnapshotDir(child, child_id, snapshot, depth + 1); !s) return s;
  }
  return Ok();
}

// Zero-fills any gap past the end first. Example: content "abc", offset 5, data "xy" becomes
// "abc\0\0xy", seven bytes.
void ApplyWrite(std::string& content, std::uint64_t offset, std::string_view data) {
  if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
  content.replace(offset, data.size(), data);
}

}  // namespace

// The root gets its own node, which is not listed in any directory. A path that is not a directory
// fails; stat, unlike the lstat used below, follows a symbolic link given as the root.
Result<Snapshot> TakeSnapshot(const std::string& root) {
  Snapshot snapshot;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return SystemError("stat", root, errno);
  if (!S_ISDIR(st.st_mode)) return Error("snapshot " + root + ": not a directory");
  snapshot.root = IdOf(st);
  Snapshot::Node node;
  node.dir = true;
  node.mode = st.st_mode & 07777;
  node.mtime = st.st_mtim;
  snapshot.nodes.emplace(snapshot.root, node);
  if (Status s = SnapshotDir(root, snapshot.root, snapshot, 0); !s) return s.error();
  return snapshot;
}

// Shortens for reports every run of exactly kHashDigits lowercase hex digits to its first kShown
// digits followed by "...". Shorter or longer runs are copied unchanged.
std::string ShortNames(std::string_view text) {
  constexpr std::size_t kHashDigits = 128;
  constexpr std::size_t kShown = 12;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = 0;
    while (i + run < text.size() && hex(text[i + run])) ++run;
    // Example: a 128-digit run becomes 12 digits plus "..." and 15 characters in all; a 129-digit
    // run stays whole.
    if (run == kHashDigits) {
      out.append(text.substr(i, kShown)).append("...");
    } else {
      out.append(text.substr(i, std::max<std::size_t>(run, 1)));
    }
    // A character that is not a hex digit gives run 0 and is copied on its own, so the loop always
    // advances.
    i += std::max<std::size_t>(run, 1);
  }
  return out;
}

const char* ChoiceName(DataChoice choice) {
  switch (choice) {
    case DataChoice::kLost:
      return "unflushed data lost";
    case DataChoice::kKept:
      return "unflushed data kept";
    case DataChoice::kHalf:
      return "half of each file's unflushed data kept";
  }
  return "?";
}

// One file or directory as the model knows it. A reused device and inode number after a deletion
// gets a fresh Inode, so each Inode covers exactly one life of a file.
struct DiskModel::Inode {
  FileId id;
  bool dir = false;
  bool tree_dir = false;  // a directory below the root
  bool in_tree = false;   // named below the root at some time
  std::string initial;
  std::optional<timespec> initial_time;
  std::vector<std::pair<std::size_t, std::uint32_t>> modes;  // (step, bits) from that step on
  std::vector<std::size_t> data;                             // steps of its data operations
  // Example: a write of 10 bytes, then a write of 20, then a truncate gives 10, 30, 30. Only
  // writes add weight, and the half choice in PositionAt splits on this weight.
  std::vector<std::uint64_t> weight;                         // bytes written by data[0..i], cumulative
  // Last place it was named, which may be stale once the name is removed; it is used only by
  // PathOf.
  std::size_t parent = kNoParent;                            // where it was last named, for reports
  std::string name;
};

// One resolved record entry. Steps are indexed like the record, so a step index is also the record
// entry number shown in reports.
struct DiskModel::Step {
  enum class Kind {
    kNone,
    kSet,       // dir/name now names inode (a create, link, mkdir, or a move into the tree)
    kRemove,    // dir/name no longer names inode (an unlink, or a move out of the tree)
    kMove,      // dir/name (inode) moved to dir2/name2
    kExchange,  // dir/name (inode) and dir2/name2 (inode2) swapped
    kData,      // a write, truncate or fallocate of inode
    kFileSync,
    kDirSync,
    kFsSync,
    kAllSync,
    kMeta,  // permission bits or times: no effect on the states
  };
  Kind kind = Kind::kNone;
  std::size_t dir = 0;
  std::size_t dir2 = 0;
  std::string name;
  std::string name2;
  std::size_t inode = 0;
  std::size_t inode2 = 0;
  std::size_t cover = 0;  // names: the directory whose flush makes it durable
  std::uint64_t dev = 0;  // kFsSync
  bool in_tree = false;   // a crash point follows it
  // Index of the first later flush that covers this step, or kNever. Only name steps and data
  // steps get one.
  std::size_t durable_at = kNever;
  FsOp op;  // kData: the recorded operation, with its bytes
  bool IsName() const {
    return kind == Kind::kSet || kind == Kind::kRemove || kind == Kind::kMove || kind == Kind::kExchange;
  }
};

// Snapshot nodes become inodes before any call is resolved, so calls on files that existed at the
// start find them through bound_.
DiskModel::DiskModel(Snapshot snapshot, const std::vector<FsOp>& ops) {
  // The snapshot's files and directories, named as they are.
  std::map<FileId, std::size_t, FileIdLess> by_id;
  for (auto& [id, node] : snapshot.nodes) {
    const std::size_t inode = NewInode(id, node.dir, node.mode, kNoParent, "");
    inodes_[inode].initial = std::move(node.content);
    inodes_[inode].initial_time = node.mtime;
    inodes_[inode].in_tree = true;
    inodes_[inode].tree_dir = node.dir;
    by_id[id] = inode;
  }
  // Throws if the snapshot's root has no node; TakeSnapshot always adds one.
  root_ = by_id.at(snapshot.root);
  for (const auto& [dir_id, entries] : snapshot.dirs) {
    std::map<std::string, std::size_t>& dir = initial_dirs_[by_id.at(dir_id)];
    for (const auto& [name, id] : entries) {
      dir[name] = by_id.at(id);
      inodes_[by_id.at(id)].parent = by_id.at(dir_id);
      inodes_[by_id.at(id)].name = name;
    }
  }

  steps_.resize(ops.size());
  // Calls must be resolved in record order, because Find sees bound_ as it stands at that entry
  // and creations rebind reused ids as they come.
  for (std::size_t i = 0; i < ops.size(); ++i) Resolve(i, ops[i]);
  // Only calls on what is, was or will be below the root make crash points.
  for (Step& step : steps_) {
    switch (step.kind) {
      case Step::Kind::kNone:
        break;
      case Step::Kind::kSet:
      case Step::Kind::kRemove:
      case Step::Kind::kMove:
      case Step::Kind::kExchange:
        step.in_tree = true;  // only names below the root become these steps
        break;
      case Step::Kind::kData:
      case Step::Kind::kFileSync:
      case Step::Kind::kDirSync:
      case Step::Kind::kMeta:
        step.in_tree = inodes_[step.inode].in_tree;
        break;
      case Step::Kind::kFsSync:
        step.in_tree = step.dev == inodes_[root_].id.dev;
        break;
      case Step::Kind::kAllSync:
        step.in_tree = true;
        break;
    }
  }
  ComputeDurability();
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i].IsName()) name_steps_.push_back(i);
  }
  // Point 0 has cut 0: the crash happens before any recorded call.
  points_.push_back(0);
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (!steps_[i].in_tree) continue;
    // The point after step i has cut i+1, so step i itself happened before that crash. Steps
    // outside the tree add no point.
    points_.push_back(i + 1);
    const Step::Kind k = steps_[i].kind;
    if (k == Step::Kind::kFileSync || k == Step::Kind::kDirSync || k == Step::Kind::kFsSync ||
        k == Step::Kind::kAllSync) {
      ++flushes_;
    }
  }
}

DiskModel::~DiskModel() = default;
DiskModel::DiskModel(DiskModel&&) noexcept = default;
DiskModel& DiskModel::operator=(DiskModel&&) noexcept = default;

// Appends an inode whose first mode entry applies from step 0, and binds the id to it. A later
// NewInode with the same id takes over the binding from the older inode.
std::size_t DiskModel::NewInode(const FileId& id, bool dir, std::uint32_t mode, std::size_t parent,
                                const std::string& name) {
  Inode inode;
  inode.id = id;
  inode.dir = dir;
  inode.modes.emplace_back(0, mode);
  inode.parent = parent;
  inode.name = name;
  inodes_.push_back(std::move(inode));
  bound_[id] = inodes_.size() - 1;
  return inodes_.size() - 1;
}

// The inode currently bound to this id, if any. Files first seen outside the snapshot and outside
// any creation are unknown.
std::optional<std::size_t> DiskModel::Find(const FileId& id) const {
  const auto it = bound_.find(id);
  if (it == bound_.end()) return std::nullopt;
  return it->second;
}

// Turns record entry index into steps_[index]. Entries that touch nothing below the root leave the
// step as kNone. Cases the model cannot describe are appended to errors_ and also leave it as
// kNone.
void DiskModel::Resolve(std::size_t index, const FsOp& op) {
  Step& step = steps_[index];
  // Yields an inode only for a known directory that is, or once was, named below the root.
  const auto tree_dir = [&](const FileId& id) -> std::optional<std::size_t> {
    const std::optional<std::size_t> dir = Find(id);
    if (dir && inodes_[*dir].tree_dir) return dir;
    return std::nullopt;
  };
  const auto fail = [&](const std::string& what) {
    errors_.push_back("record entry " + std::to_string(index) + " (" + KindName(op.kind) + " " + op.name +
                      "): " + what);
  };
  // Marks an inode as placed at dir/name. A directory placed this way becomes a tree directory, so
  // later entries inside it are modelled.
  const auto named = [&](std::size_t inode, std::size_t dir, const std::string& name) {
    inodes_[inode].in_tree = true;
    inodes_[inode].parent = dir;
    inodes_[inode].name = name;
    if (inodes_[inode].dir) inodes_[inode].tree_dir = true;
  };
  switch (op.kind) {
    case OpKind::kRunStart:
      return;
    case OpKind::kCreate:
    case OpKind::kMkdir:
    case OpKind::kTmpfile: {
      const bool is_dir = op.kind == OpKind::kMkdir;
      // A tmpfile has no name until it is linked, so it never makes a name step here.
      const std::optional<std::size_t> dir = op.kind == OpKind::kTmpfile ? std::nullopt : tree_dir(op.dir);
      const std::size_t inode = NewInode(op.inode, is_dir, op.mode, kNoParent, op.name);
      // The creating step is recorded as the start of this inode's first mode entry.
      inodes_[inode].modes.front().first = index;
      // A file created outside the tree still gets an inode, so later writes, links or renames
      // into the tree can resolve it.
      if (!dir) return;
      named(inode, *dir, op.name);
      step.kind = Step::Kind::kSet;
      step.dir = *dir;
      step.name = op.name;
      step.inode = inode;
      step.cover = *dir;
      return;
    }
    case OpKind::kLink: {
      const std::optional<std::size_t> dir = tree_dir(op.dir);
      if (!dir) return;
      const std::optional<std::size_t> inode = Find(op.inode);
      // Linking a file the model has never seen below the root is an error, because its content
      // would be unknown.
      if (!inode) return fail("a file of unknown content linked below the root");
      named(*inode, *dir, op.name);
      step.kind = Step::Kind::kSet;
      step.dir = *dir;
      step.name = op.name;
      step.inode = *inode;
      step.cover = *dir;
      return;
    }
    case OpKind::kRename: {
      const std::optional<std::size_t> from = tree_dir(op.dir);
      const std::optional<std::size_t> to = tree_dir(op.dir2);
      // A rename with neither directory in the tree is ignored.
      if (!from && !to) return;
      const std::optional<std::size_t> inode = Find(op.inode);
      if (!inode) return fail("a file of unknown content renamed below the root");
      if ((op.flags & RENAME_WHITEOUT) != 0) return fail("RENAME_WHITEOUT");
      // Two names of one file: the kernel leaves both as they are.
      if ((op.flags & RENAME_EXCHANGE) == 0 && op.inode2 == op.inode) return;
      if ((op.flags & RENAME_EXCHANGE) != 0) {
        const std::optional<std::size_t> other = Find(op.inode2);
        // An exchange must have both directories in the tree and a known second file, or one side
        // of the swap could not be modelled.
        if (!from || !to || !other) return fail("an exchange across the root's border");
        step.kind = Step::Kind::kExchange;
        step.inode2 = *other;
        // After an exchange the second file holds the source name; the first file is renamed to
        // the destination below.
        named(*other, *from, op.name);
      } else if (from && to) {
        step.kind = Step::Kind::kMove;
      } else if (to) {
        step.kind = Step::Kind::kSet;
      } else {
        step.kind = Step::Kind::kRemove;
      }
      step.inode = *inode;
      // A move out of the tree only removes the source name, and flushing the source directory
      // makes that removal durable.
      if (step.kind == Step::Kind::kRemove) {
        step.dir = *from;
        step.name = op.name;
        step.cover = *from;
        return;
      }
      if (step.kind == Step::Kind::kSet) {
        step.dir = *to;
        step.name = op.name2;
      } else {
        step.dir = *from;
        step.name = op.name;
        step.dir2 = *to;
        step.name2 = op.name2;
      }
      // For set, move and exchange only the destination directory's flush counts as making the
      // step durable.
      step.cover = *to;
      named(*inode, *to, op.name2);
      return;
    }
    case OpKind::kUnlink: {
      const std::optional<std::size_t> dir = tree_dir(op.dir);
      if (!dir) return;
      const std::optional<std::size_t> inode = Find(op.inode);
      if (!inode) return fail("an unknown file unlinked below the root");
      step.kind = Step::Kind::kRemove;
      step.dir = *dir;
      step.name = op.name;
      step.inode = *inode;
      step.cover = *dir;
      return;
    }
    case OpKind::kWrite:
    case OpKind::kTruncate:
    case OpKind::kFallocate: {
      const std::optional<std::size_t> inode = Find(op.inode);
      if (!inode) return;
      // Any fallocate mode bit outside the three that Content applies is reported as an error.
      if (op.kind == OpKind::kFallocate &&
          (op.flags & ~std::uint32_t{FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE}) != 0) {
        return fail("fallocate mode " + std::to_string(op.flags));
      }
      step.kind = Step::Kind::kData;
      step.inode = *inode;
      step.op = op;
      Inode& target = inodes_[*inode];
      // Cumulative weight: each write adds its byte count to the previous total. Truncate and
      // fallocate repeat the previous total.
      const std::uint64_t before = target.weight.empty() ? 0 : target.weight.back();
      target.data.push_back(index);
      target.weight.push_back(before + (op.kind == OpKind::kWrite ? op.data.size() : 0));
      return;
    }
    case OpKind::kFsync: {
      const std::optional<std::size_t> inode = Find(op.inode);
      if (!inode) return;
      // An fsync on a directory makes its name steps durable, while an fsync on a file makes its
      // data durable; ComputeDurability keeps the two apart.
      step.kind = inodes_[*inode].dir ? Step::Kind::kDirSync : Step::Kind::kFileSync;
      step.inode = *inode;
      return;
    }
    case OpKind::kSyncfs:
      step.kind = Step::Kind::kFsSync;
      // syncfs is recorded with the device of its descriptor, and only that device's steps become
      // durable through it.
      step.dev = op.inode.dev;
      return;
    case OpKind::kSync:
      step.kind = Step::Kind::kAllSync;
      return;
    case OpKind::kMode:
    case OpKind::kTimes: {
      const std::optional<std::size_t> inode = Find(op.inode);
      if (!inode) return;
      step.kind = Step::Kind::kMeta;
      step.inode = *inode;
      // A times change only marks a meta step. Only permission changes are kept, and ModeAt reads
      // them.
      if (op.kind == OpKind::kMode) inodes_[*inode].modes.emplace_back(index, op.mode);
      return;
    }
    case OpKind::kUnsupported:
      // Outside the root it changes nothing the test looks at.
      if (op.dir == FileId{} || tree_dir(op.dir)) return fail(op.name2);
      return;
  }
  // Reached only for a kind the switch above does not list.
  fail("unknown kind");
}

// Scans backward, keeping for each inode, device and sync the nearest flush seen so far. Example:
// write A (0), write A (1), fsync A (2), write A (3) gives durable_at 2, 2, 2 and kNever.
void DiskModel::ComputeDurability() {
  // From the last step back: the first later flush that covers each step.
  std::map<std::size_t, std::size_t> file_sync;
  std::map<std::size_t, std::size_t> dir_sync;
  std::map<std::uint64_t, std::size_t> fs_sync;
  std::size_t all_sync = kNever;
  const auto next = [](const auto& map, const auto& key) {
    const auto it = map.find(key);
    return it == map.end() ? kNever : it->second;
  };
  // A flush at index i is recorded before earlier steps are visited, so each step takes the
  // nearest flush that comes after it.
  for (std::size_t i = steps_.size(); i-- > 0;) {
    Step& step = steps_[i];
    switch (step.kind) {
      case Step::Kind::kFileSync:
        file_sync[step.inode] = i;
        break;
      case Step::Kind::kDirSync:
        dir_sync[step.inode] = i;
        break;
      case Step::Kind::kFsSync:
        fs_sync[step.dev] = i;
        break;
      case Step::Kind::kAllSync:
        all_sync = i;
        break;
      case Step::Kind::kData:
        // Data becomes durable through its own file's fsync, a syncfs of its device or a sync. A
        // directory fsync never makes data durable.
        step.durable_at =
            std::min({next(file_sync, step.inode), next(fs_sync, inodes_[step.inode].id.dev), all_sync});
        break;
      case Step::Kind::kSet:
      case Step::Kind::kRemove:
      case Step::Kind::kMove:
      case Step::Kind::kExchange:
        // Name steps become durable through an fsync of their cover directory, a syncfs of that
        // directory's device or a sync. A file fsync never makes a name durable.
        step.durable_at = std::min({next(dir_sync, step.cover), next(fs_sync, inodes_[step.cover].id.dev), all_sync});
        break;
      case Step::Kind::kNone:
      case Step::Kind::kMeta:
        break;
    }
  }
}

// Gives how much of a file's data survives a crash at cut. kKept takes every op before the cut.
// kLost takes only ops flushed before the cut. kHalf keeps the flushed ops plus half the unflushed
// bytes, counted by write weight.
ContentPos DiskModel::PositionAt(std::size_t inode, std::size_t cut, DataChoice choice) const {
  const Inode& file = inodes_[inode];
  // data is in ascending step order because entries were resolved in order, so done counts the ops
  // before the cut.
  const auto done_end = std::lower_bound(file.data.begin(), file.data.end(), cut);
  const std::size_t done = static_cast<std::size_t>(done_end - file.data.begin());
  if (choice == DataChoice::kKept) return ContentPos{done, 0};
  // Durability only ever covers a prefix of one file's data operations.
  const std::size_t durable = static_cast<std::size_t>(
      std::partition_point(file.data.begin(), done_end, [&](std::size_t s) { return steps_[s].durable_at < cut; }) -
      file.data.begin());
  if (choice == DataChoice::kLost) return ContentPos{durable, 0};
  const std::uint64_t base = durable == 0 ? 0 : file.weight[durable - 1];
  const std::uint64_t total = done == 0 ? 0 : file.weight[done - 1];
  // Example: weights 10, 30, 60 with durable 1 and done 3 give base 10, total 60 and target 35.
  // upper_bound picks op 2, whose start is 30, so the result is {2, 5}: ops 0 and 1 whole, plus
  // the first 5 bytes of op 2.
  const std::uint64_t target = base + (total - base) / 2;
  // Fewer than two unflushed bytes, or none, make half the same as lost.
  if (target == base) return ContentPos{durable, 0};
  const auto first = file.weight.begin() + static_cast<std::ptrdiff_t>(durable);
  const auto last = file.weight.begin() + static_cast<std::ptrdiff_t>(done);
  // upper_bound skips ops whose weight equals the one before, so the partial op is always a write.
  const std::size_t m = static_cast<std::size_t>(std::upper_bound(first, last, target) - file.weight.begin());
  const std::uint64_t start = m == 0 ? 0 : file.weight[m - 1];
  return ContentPos{m, target - start};
}

// Permission changes made before the cut apply whether or not anything was flushed; durability is
// not modelled for them.
std::uint32_t DiskModel::ModeAt(std::size_t inode, std::size_t cut) const {
  std::uint32_t mode = inodes_[inode].modes.front().second;
  for (const auto& [step, bits] : inodes_[inode].modes) {
    if (step < cut) mode = bits;
  }
  return mode;
}

// Builds one state at a point. Name steps that are durable before the cut always apply. Of the
// pending ones, only the first names_kept apply. Example: pending 4, 7, 9 with names_kept 1 gives
// limit 7, so 4 applies and 7 and 9 are dropped.
CrashState DiskModel::BuildState(std::size_t point, std::size_t names_kept, const std::vector<std::size_t>& pending,
                                 DataChoice choice) const {
  const std::size_t cut = points_[point];
  // Pending directory operations before this step are kept.
  const std::size_t limit = names_kept < pending.size() ? pending[names_kept] : cut;
  std::map<std::size_t, std::map<std::string, std::size_t>> dirs = initial_dirs_;
  for (const std::size_t i : name_steps_) {
    if (i >= cut) break;
    const Step& step = steps_[i];
    // A name step is skipped only if it is both unflushed and at or past the first dropped pending
    // step.
    if (step.durable_at >= cut && i >= limit) continue;
    std::map<std::string, std::size_t>& from = dirs[step.dir];
    switch (step.kind) {
      case Step::Kind::kSet:
        from[step.name] = step.inode;
        break;
      case Step::Kind::kRemove:
        // A name is removed only if it still names this inode. An earlier dropped step may have
        // left another file there, or no file at all.
        if (const auto it = from.find(step.name); it != from.end() && it->second == step.inode) from.erase(it);
        break;
      case Step::Kind::kMove:
        if (const auto it = from.find(step.name); it != from.end() && it->second == step.inode) from.erase(it);
        dirs[step.dir2][step.name2] = step.inode;
        break;
      case Step::Kind::kExchange:
        from[step.name] = step.inode2;
        dirs[step.dir2][step.name2] = step.inode;
        break;
      default:
        break;
    }
  }
  CrashState state;
  state.point = point;
  state.names_kept = names_kept;
  state.names_pending = pending.size();
  state.data = choice;
  // The walk starts from the root, so directories no longer reachable from it, and everything
  // below them, are left out of the state.
  std::function<void(std::size_t, const std::string&, int)> walk = [&](std::size_t dir, const std::string& prefix,
                                                                       int depth) {
    if (depth > 64) return;
    const auto it = dirs.find(dir);
    if (it == dirs.end()) return;
    for (const auto& [name, inode] : it->second) {
      StateEntry entry;
      entry.path = prefix + name;
      entry.inode = inode;
      entry.dir = inodes_[inode].dir;
      if (!entry.dir) entry.pos = PositionAt(inode, cut, choice);
      state.entries.push_back(entry);
      if (entry.dir) walk(inode, entry.path + "/", depth + 1);
    }
  };
  walk(root_, "", 0);
  // Sorting by path gives Materialize parents before their children and makes the key independent
  // of map order.
  std::sort(state.entries.begin(), state.entries.end(),
            [](const StateEntry& a, const StateEntry& b) { return a.path < b.path; });
  // The key holds paths, kinds, inode numbers and data positions, which is exactly what can tell
  // two states apart. StatesAt uses it to drop duplicates.
  for (const StateEntry& e : state.entries) {
    state.key.append(e.path).push_back('\0');
    if (e.dir) {
      state.key.append("d\n");
    } else {
      state.key.append(std::to_string(e.inode)).push_back(':');
      state.key.append(std::to_string(e.pos.ops)).push_back(':');
      state.key.append(std::to_string(e.pos.partial)).push_back('\n');
    }
  }
  return state;
}

// Pending are the name steps before the cut that are not yet durable. Each count of kept pending
// steps, from 0 to all, is tried with each of the three data choices, which gives at most 3 *
// (pending + 1) candidates before duplicates are removed.
std::vector<CrashState> DiskModel::StatesAt(std::size_t point) const {
  const std::size_t cut = points_[point];
  std::vector<std::size_t> pending;
  for (const std::size_t i : name_steps_) {
    if (i >= cut) break;
    if (steps_[i].durable_at >= cut) pending.push_back(i);
  }
  std::vector<CrashState> states;
  std::set<std::string> seen;
  for (std::size_t kept = 0; kept <= pending.size(); ++kept) {
    for (const DataChoice choice : {DataChoice::kLost, DataChoice::kKept, DataChoice::kHalf}) {
      CrashState state = BuildState(point, kept, pending, choice);
      if (seen.insert(state.key).second) states.push_back(std::move(state));
    }
  }
  return states;
}

// No pending list and all data kept: every call before the point is applied, as if nothing had
// been lost.
CrashState DiskModel::Complete(std::size_t point) const {
  return BuildState(point, 0, {}, DataChoice::kKept);
}

// Replays the file's initial content, which is empty for a file created during the run, through
// its data ops up to pos. Ops before pos.ops apply whole; op pos.ops applies only its first
// pos.partial bytes, and only if it is a write.
std::string DiskModel::Content(std::size_t inode, ContentPos pos) const {
  const Inode& file = inodes_[inode];
  std::string content = file.initial;
  for (std::size_t i = 0; i <= pos.ops && i < file.data.size(); ++i) {
    const FsOp& op = steps_[file.data[i]].op;
    const bool partial = i == pos.ops;
    // A zero partial count, or a partial count on anything but a write, stops before that op.
    if (partial && (pos.partial == 0 || op.kind != OpKind::kWrite)) break;
    switch (op.kind) {
      case OpKind::kWrite:
        ApplyWrite(content, op.offset,
                   partial ? std::string_view(op.data).substr(0, pos.partial) : std::string_view(op.data));
        break;
      case OpKind::kTruncate:
        content.resize(op.length, '\0');
        break;
      case OpKind::kFallocate: {
        const std::uint64_t end = op.offset + op.length;
        // Hole punching and zeroing only zero bytes that already exist; a range past the end
        // changes nothing.
        if ((op.flags & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0) {
          const std::uint64_t stop = std::min<std::uint64_t>(end, content.size());
          if (op.offset < stop) content.replace(op.offset, stop - op.offset, stop - op.offset, '\0');
        }
        // Without KEEP_SIZE the file grows to cover the range; any growth is zero bytes.
        if ((op.flags & FALLOC_FL_KEEP_SIZE) == 0 && end > content.size()) content.resize(end, '\0');
        break;
      }
      default:
        break;
    }
  }
  return content;
}

// Writes the state under dest, which must not already hold these paths, because mkdir and O_EXCL
// fail on existing entries.
Status DiskModel::Materialize(const CrashState& state, const std::string& dest) const {
  std::map<std::size_t, std::string> first_path;
  std::vector<std::pair<std::string, std::uint32_t>> dir_modes;
  const std::size_t cut = points_[state.point];
  for (const StateEntry& e : state.entries) {
    const std::string path = dest + "/" + e.path;
    if (e.dir) {
      // Directories start as 0700 so their entries can be created; their own modes are set at the
      // end.
      if (::mkdir(path.c_str(), 0700) != 0) return SystemError("mkdir", path, errno);
      dir_modes.emplace_back(path, ModeAt(e.inode, cut));
      continue;
    }
    // A second path to an inode already written becomes a hard link, so shared files stay shared
    // as in the state.
    if (const auto it = first_path.find(e.inode); it != first_path.end()) {
      if (::link(it->second.c_str(), path.c_str()) != 0) return SystemError("link", path, errno);
      continue;
    }
    first_path[e.inode] = path;
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return SystemError("open", path, errno);
    if (Status written = WriteAll(fd.get(), Content(e.inode, e.pos), path); !written) return written;
    if (::fchmod(fd.get(), ModeAt(e.inode, cut)) != 0) return SystemError("chmod", path, errno);
    // Only snapshot files carry a time; files created during the run keep the time they get here.
    if (const std::optional<timespec>& t = inodes_[e.inode].initial_time) {
      const timespec times[2] = {*t, *t};
      if (::futimens(fd.get(), times) != 0) return SystemError("touch", path, errno);
    }
  }
  // Directory modes are applied in reverse path order, so a child is changed before a parent whose
  // new mode could block access to it.
  for (auto it = dir_modes.rbegin(); it != dir_modes.rend(); ++it) {
    if (::chmod(it->first.c_str(), it->second) != 0) return SystemError("chmod", it->first, errno);
  }
  return Ok();
}

// Lists each path that exists on only one side, whose kind differs, or whose file content differs.
// Modes and times are not compared. An empty result means the state matches the disk.
std::vector<std::string> DiskModel::Differences(const CrashState& state, const Snapshot& disk) const {
  std::map<std::string, const Snapshot::Node*> on_disk;
  std::function<void(const FileId&, const std::string&)> walk = [&](const FileId& dir, const std::string& prefix) {
    const auto it = disk.dirs.find(dir);
    if (it == disk.dirs.end()) return;
    for (const auto& [name, id] : it->second) {
      const Snapshot::Node& node = disk.nodes.at(id);
      on_disk[prefix + name] = &node;
      if (node.dir) walk(id, prefix + name + "/");
    }
  };
  walk(disk.root, "");
  std::vector<std::string> differences;
  for (const StateEntry& e : state.entries) {
    const auto it = on_disk.find(e.path);
    if (it == on_disk.end()) {
      differences.push_back(e.path + ": in the model, not on disk");
      continue;
    }
    if (it->second->dir != e.dir) {
      differences.push_back(e.path + ": a directory in one, a file in the other");
    } else if (!e.dir && it->second->content != Content(e.inode, e.pos)) {
      differences.push_back(e.path + ": other content on disk (" + std::to_string(it->second->content.size()) +
                            " bytes) than in the model (" + std::to_string(Content(e.inode, e.pos).size()) +
                            " bytes)");
    }
    // Erasing each matched path leaves only paths the model lacks for the loop below.
    on_disk.erase(it);
  }
  for (const auto& [path, node] : on_disk) differences.push_back(path + ": on disk, not in the model");
  return differences;
}

// Follows each inode's last recorded parent upward for at most 64 levels. A chain that does not
// end at the root is reported under "(outside)/".
std::string DiskModel::PathOf(std::size_t inode) const {
  if (inode == root_) return ".";
  std::string path = inodes_[inode].name;
  std::size_t at = inodes_[inode].parent;
  for (int depth = 0; at != kNoParent && at != root_ && depth < 64; ++depth) {
    path = inodes_[at].name + "/" + path;
    at = inodes_[at].parent;
  }
  return at == root_ ? path : "(outside)/" + path;
}

// One line describing a step for reports. Name steps and data steps also tell the entry at which
// they become durable, or that they never do.
std::string DiskModel::StepText(std::size_t i) const {
  const Step& step = steps_[i];
  std::string text;
  const auto in = [&](std::size_t dir, const std::string& name) {
    return (dir == root_ ? std::string() : PathOf(dir) + "/") + name;
  };
  switch (step.kind) {
    case Step::Kind::kNone:
      return "(outside the root)";
    case Step::Kind::kSet:
      text = "name " + in(step.dir, step.name) + " -> inode " + std::to_string(step.inode);
      break;
    case Step::Kind::kRemove:
      text = "remove " + in(step.dir, step.name);
      break;
    case Step::Kind::kMove:
      text = "rename " + in(step.dir, step.name) + " -> " + in(step.dir2, step.name2);
      break;
    case Step::Kind::kExchange:
      text = "exchange " + in(step.dir, step.name) + " <-> " + in(step.dir2, step.name2);
      break;
    case Step::Kind::kData:
      text = std::string(KindName(step.op.kind)) + " inode " + std::to_string(step.inode) + " (" +
             PathOf(step.inode) +
             ") at " + std::to_string(step.op.offset) + ", " +
             std::to_string(step.op.kind == OpKind::kWrite ? step.op.data.size() : step.op.length) + " bytes";
      break;
    case Step::Kind::kFileSync:
      return "fsync inode " + std::to_string(step.inode) + " (" + PathOf(step.inode) + ")";
    case Step::Kind::kDirSync:
      return "fsync directory " + PathOf(step.inode);
    case Step::Kind::kFsSync:
      return "syncfs";
    case Step::Kind::kAllSync:
      return "sync";
    case Step::Kind::kMeta:
      return "chmod/utimes inode " + std::to_string(step.inode) + " (" + PathOf(step.inode) + ")";
  }
  text += step.durable_at == kNever ? "; never flushed" : "; durable at entry " + std::to_string(step.durable_at);
  return text;
}

// Text for the last context crash-point steps before the point, oldest first, one per line, with
// long hex digests shortened.
std::string DiskModel::Describe(std::size_t point, std::size_t context) const {
  std::vector<std::size_t> shown;
  // Walks back from the point's cut, counting only tree steps, until context steps have been
  // collected.
  for (std::size_t i = points_[point]; i-- > 0 && shown.size() < context;) {
    if (steps_[i].in_tree) shown.push_back(i);
  }
  std::string text;
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    text += "  entry " + std::to_string(*it) + ": " + ShortNames(StepText(*it)) + "\n";
  }
  return text;
}

}  // namespace agent::powercut
