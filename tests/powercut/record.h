#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "record_format.h"

namespace agent::powercut {

// One recorded call, as the recorder wrote it (see record_format.h).
struct FsOp {
  OpKind kind = OpKind::kRunStart;
  std::uint64_t seq = 0;
  int pid = 0;
  int tid = 0;
  FileId inode;
  FileId inode2;
  FileId dir;
  FileId dir2;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t flags = 0;
  std::uint32_t mode = 0;
  std::string name;
  std::string name2;
  std::string data;
};

// The entries of the record file at path, in order. Fails on a file that
// is not a whole record (a torn or foreign entry).
Result<std::vector<FsOp>> ReadRecord(const std::string& path);

// The whole entries of the record file at path so far, read from their
// heads alone. An entry the recorder is still writing at the end is not
// counted, so this may run while the recorded process does.
std::size_t CountEntries(const std::string& path);

// The variables that preload the recorder library into a program and send
// its record to the file at record.
std::map<std::string, std::string> RecorderEnvironment(const std::string& recorder, const std::string& record);

// The kind as a short word ("write", "rename", ...), for reports.
const char* KindName(OpKind kind);

}  // namespace agent::powercut
