#pragma once

// The record that the file-system call recorder (recorder.cc, preloaded into
// the agent) appends to the file named by POWERCUT_RECORD, and that
// record.cc reads back. One entry per completed call that changed a regular
// file or a directory, in the one global order in which the calls
// completed. Each entry is a RecordHead followed by name, name2 and data,
// of the lengths the head gives, with no padding between them.

#include <cstdint>

namespace agent::powercut {

// "PCR1" little-endian: marks the start of every entry.
inline constexpr std::uint32_t kRecordMagic = 0x31524350;

enum class OpKind : std::uint32_t {
  kRunStart = 1,  // a recorded process started (pid)
  kCreate,        // a new regular file, inode, named name in dir
  kTmpfile,       // a new regular file without a name (O_TMPFILE), inode
  kMkdir,         // a new directory, inode, named name in dir
  kLink,          // inode got a further name, name in dir
  kRename,        // name in dir (inode) moved to name2 in dir2, replacing
                  // inode2 when there was one; flags: renameat2's flags
  kUnlink,        // name in dir (inode) removed; flags 1: a directory
  kWrite,         // data written to inode at offset
  kTruncate,      // inode's size set to length
  kFallocate,     // fallocate(mode = flags, offset, length) on inode
  kFsync,         // inode flushed; flags 1: fdatasync
  kSyncfs,        // the file system of inode.dev flushed
  kSync,          // every file system flushed
  kMode,          // inode's permission bits set to mode
  kTimes,         // inode's times set (metadata only)
  kUnsupported,   // a call whose effect the record cannot carry; name says which
};

// A file as the kernel names it while it exists: device and inode number.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct RecordHead {
  std::uint32_t magic = kRecordMagic;
  OpKind kind = OpKind::kRunStart;
  std::uint64_t seq = 0;  // position in the global order, from 0 per process
  std::int32_t pid = 0;
  std::int32_t tid = 0;
  FileId inode;
  FileId inode2;
  FileId dir;
  FileId dir2;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t flags = 0;
  std::uint32_t mode = 0;
  std::uint32_t name_len = 0;
  std::uint32_t name2_len = 0;
  std::uint64_t data_len = 0;
};

}  // namespace agent::powercut
