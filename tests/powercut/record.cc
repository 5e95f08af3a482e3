#include "record.h"

#include <cstring>

#include "testing/temp_dir.h"

namespace agent::powercut {

Result<std::vector<FsOp>> ReadRecord(const std::string& path) {
  const std::string bytes = testing::ReadFile(path);
  std::vector<FsOp> ops;
  std::size_t at = 0;
  while (at < bytes.size()) {
    RecordHead head;
    if (bytes.size() - at < sizeof head) {
      return Error("record " + path + ": torn entry at byte " + std::to_string(at));
    }
    std::memcpy(&head, bytes.data() + at, sizeof head);
    if (head.magic != kRecordMagic) return Error("record " + path + ": no entry at byte " + std::to_string(at));
    const std::uint64_t body = std::uint64_t{head.name_len} + head.name2_len + head.data_len;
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
