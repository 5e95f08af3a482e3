/*
 * Reads back the record that the preloaded recorder appends. ReadRecord parses a whole file into
 * FsOp values and rejects a damaged tail. CountEntries walks only the entry heads through pread
 * and stops quietly at the first incomplete or foreign one, so it can poll a file that is still
 * growing. RecorderEnvironment builds the variables that inject the recorder into a child process,
 * and KindName turns an OpKind into a word for reports. Both readers follow the layout in
 * record_format.h: a RecordHead copied byte for byte, then name, name2 and data with no padding.
 */
#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace agent::powercut {

// Loads the whole file, then walks it with at always at the start of the next head. An empty file
// gives an empty list, not an error. Example: a head with name_len 3, name2_len 0 and data_len 5
// moves at forward by sizeof head plus 8.
Result<std::vector<FsOp>> ReadRecord(const std::string& path) {
  const std::string bytes = testing::ReadFile(path);
  std::vector<FsOp> ops;
  std::size_t at = 0;
  while (at < bytes.size()) {
    RecordHead head;
    // Fewer bytes remain than one head holds, so the last entry was cut short.
    if (bytes.size() - at < sizeof head) {
      return Error("record " + path + ": torn entry at byte " + std::to_string(at));
    }
    // The head is copied with memcpy rather than cast in place, because at need not be aligned for
    // RecordHead.
    std::memcpy(&head, bytes.data() + at, sizeof head);
    if (head.magic != kRecordMagic) return Error("record " + path + ": no entry at byte " + std::to_string(at));
    // The 32-bit name lengths are widened to 64 bits before they are added.
    const std::uint64_t body = std::uint64_t{head.name_len} + head.name2_len + head.data_len;
    // The body is compared with what remains after the head, so no sum with at is formed before
    // the check.
    if (bytes.size() - at - sizeof head < body) {
      return Error("record " + path + ": torn entry at byte " + std::to_string(at));
    }
    at += sizeof head;
    FsOp op;
    op.kind = head.kind;
    op.seq = head.seq;
    op.pid = head.pid;
    op.tid = head.tid;
    op.inode = head.inode;
    op.inode2 = head.inode2;
    op.dir = head.dir;
    op.dir2 = head.dir2;
    op.offset = head.offset;
    op.length = head.length;
    op.flags = head.flags;
    op.mode = head.mode;
    // The check above guarantees that each position and count lies inside bytes, so every assign
    // copies exactly the length the head gives.
    op.name.assign(bytes, at, head.name_len);
    at += head.name_len;
    op.name2.assign(bytes, at, head.name2_len);
    at += head.name2_len;
    op.data.assign(bytes, at, head.data_len);
    at += head.data_len;
    ops.push_back(std::move(op));
  }
  return ops;
}

// Returns 0 for a file that cannot be opened or stat-ed, the same as for an empty one. The size is
// read once, so entries appended during the walk are not counted in this call.
std::size_t CountEntries(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return 0;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::size_t count = 0;
  std::uint64_t at = 0;
  RecordHead head;
  // A short read, a wrong magic or a body that runs past size ends the count; none of them is an
  // error here.
  while (size - at >= sizeof head &&
         ::pread(fd.get(), &head, sizeof head, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof head) &&
         head.magic == kRecordMagic) {
    // Example: a head at 0 with name_len 4 and data_len 10 ends at sizeof head plus 14, and the
    // next head is read from there.
    const std::uint64_t end = at + sizeof head + head.name_len + head.name2_len + head.data_len;
    if (end > size) break;
    at = end;
    ++count;
  }
  return count;
}

std::map<std::string, std::string> RecorderEnvironment(const std::string& recorder, const std::string& record) {
  // A sanitized program checks that its runtime comes first among the
  // loaded libraries; the recorder, preloaded, comes before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Any ASAN_OPTIONS already set is kept and joined to the new option by a colon, so a:b becomes
  // a:b:verify_asan_link_order=0. An unset or empty value gives the option alone.
  std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
  asan_options += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", recorder}, {"POWERCUT_RECORD", record}, {"ASAN_OPTIONS", asan_options}};
}

// Returns "?" for a value outside the enumerators, such as one read from a foreign record.
const char* KindName(OpKind kind) {
  switch (kind) {
    case OpKind::kRunStart:
      return "start";
    case OpKind::kCreate:
      return "create";
    case OpKind::kTmpfile:
      return "tmpfile";
    case OpKind::kMkdir:
      return "mkdir";
    case OpKind::kLink:
      return "link";
    case OpKind::kRename:
      return "rename";
    case OpKind::kUnlink:
      return "unlink";
    case OpKind::kWrite:
      return "write";
    case OpKind::kTruncate:
      return "truncate";
    case OpKind::kFallocate:
      return "fallocate";
    case OpKind::kFsync:
      return "fsync";
    case OpKind::kSyncfs:
      return "syncfs";
    case OpKind::kSync:
      return "sync";
    case OpKind::kMode:
      return "chmod";
    case OpKind::kTimes:
      return "utimes";
    case OpKind::kUnsupported:
      return "unsupported";
  }
  return "?";
}

}  // namespace agent::powercut
