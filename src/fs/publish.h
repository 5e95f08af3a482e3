#pragma once

// Publishing a file under its final name so that no reader and no power cut
// ever meets a partial file: the move, its twin, and its building blocks.

#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"
#include "fs/file_work.h"

namespace agent {

// Asks the kernel to start writing [offset, offset+size) of fd to disk
// without waiting, so that a later fsync finds little left to do. Only a
// hint: fsync still decides durability and reports failures.
void StartWriteback(int fd, off_t offset, std::size_t size);

// The longest file name a twin may have: the system's limit on one path
// element (255 bytes).
inline constexpr std::size_t kMaxTwinNameBytes = NAME_MAX;

// The name of the twin that a copy into the file called name is written to
// before it is renamed onto that name: ".<name>.tmp". When that would pass
// kMaxTwinNameBytes, the middle is replaced by "~" and 16 hexadecimal digits
// of the SHA-512 of the whole name: ".<prefix>~<digits>.tmp", at most
// kMaxTwinNameBytes long, the prefix cut at a UTF-8 character boundary. The
// same name always gives the same twin, so a twin left by a crash is reused
// rather than joined by another.
std::string TwinName(std::string_view name);

// Moves the file at src to dst and removes src. A reader never meets a
// partial file under dst, nor does a power cut leave one there:
// - When src lies on dst's file system, has one link and the process umask
//   can be read, the file itself is flushed to stable storage, given the
//   permission bits of an existing dst (else 0666 less the umask, as a file
//   created by the move would get), linked from its open descriptor to the
//   twin (TwinName) beside dst and the twin renamed onto dst; src is then
//   removed. No byte is copied.
// - Otherwise (another file system, including another mount of the same
//   one, or no /proc to link from) its bytes are copied to the twin, which
//   is flushed, given the same bits and renamed onto dst; src is then
//   removed.
// Either way the published file's modification time is the time of the
// move, not that of src, however old src is. The directory is flushed
// before src is removed; a file system that cannot flush a directory
// (EINVAL, ENOTSUP) is taken as having nothing to flush.
// Failures: opening src gives "open <src>: ..." and changes nothing. A
// failure before dst is replaced leaves src in place and no twin behind and
// names dst with the operation as the file system reported it: "open <dst>:
// not a directory" when a parent is a regular file, "open <dst>: is a
// directory", "open <dst>: no such file or directory" for a missing
// directory, "write <dst>: no space left on device" for a copy that runs
// out of space; the twin's name never appears. After dst is replaced, a
// failed directory flush or removal of src is returned while dst already
// holds the complete file.
// work: progress, and a stop, which is looked at before the move starts and
// between the pieces of a copy. A stopped move ends with "move <dst>:
// stopped" or "copy <dst>: stopped", as a failure before dst is replaced
// does: src stays in place (a staging file stays for resume) and no twin is
// left.
Status MoveFile(const std::string& src, const std::string& dst, const FileWork& work = {});

// When a move flushes the directory of its destination.
enum class DirectoryFlush {
  kNow,       // before it returns
  kDeferred,  // after the source itself is linked into place: when the
              // caller calls FlushDirectory; a copy still flushes at once
};

// As MoveFile, for the file open for reading at src_fd, found at src_path:
// the bytes published are those of the open file (from offset 0 to its
// end), whatever src_path names by now: the file is linked or copied from
// the descriptor, never looked up by its path. src_path is removed only
// while it still names that same file. Used for staging files that were
// checked through the same descriptor, so what is published is what was
// checked, even in a staging directory where others could swap names.
// With kDeferred (on the link route), a power cut before the caller's
// FlushDirectory may undo the rename, leaving the staging file or nothing
// under dst, but never a partial file.
Status MoveOpenFile(int src_fd, const std::string& src_path, const std::string& dst,
                    DirectoryFlush flush = DirectoryFlush::kNow, const FileWork& work = {});

// The system calls by which publication makes files durable and names
// them: the real ones by default. Tests replace one to make it fail.
struct FileSyncCalls {
  std::function<int(int fd)> syncfs = ::syncfs;
  std::function<int(const char* from, const char* to)> rename = ::rename;
  std::function<int(int fd)> fsync_directory = ::fsync;
};

// Flushes the entries of the directory dir to stable storage, so that
// renames into it survive a power cut. A file system that cannot flush a
// directory (EINVAL, ENOTSUP) counts as done. Fails with "open <dir>: ..."
// or "fsync <dir>: ...".
Status FlushDirectory(const std::string& dir, const FileSyncCalls& calls = FileSyncCalls());

// Building blocks of publication, shared by MoveOpenFile and PublishBatch:
// a file reaches its final name by way of its twin, linked or copied there.

// The permission bits a file created now with mode 0666 gets: 0666 less the
// process umask, read without changing it. Empty when it cannot be read.
std::optional<mode_t> NewFileBits();

// What stands at the path a file is to be published under.
struct PublishTarget {
  bool exists = false;  // a file that is not a directory stands there
  struct stat st {};    // that file's status, when exists
  mode_t bits() const { return st.st_mode & 07777; }
};

// Looks up the path a file is to be published under. A directory there, or
// any other failure to reach it, is reported as its open would report it
// ("open <path>: ..."): that is the operation a reader of the error thinks
// of.
Result<PublishTarget> LookUpPublishTarget(const std::string& path);

// Copies the file open at src_fd (offset 0 to its end) into twin, the twin
// beside dst: created or emptied, never through a symbolic link, with bits
// when given (else 0666 less the umask). Not flushed: the twin is returned
// open for writing, for the caller to flush it or close it. Errors name dst
// ("open <dst>: ...", "write <dst>: ...", "copy <dst>: stopped" when work
// was stopped), and the twin is then removed.
Result<UniqueFd> CopyToTwin(int src_fd, const std::string& twin, const std::string& dst,
                            std::optional<mode_t> bits, const FileWork& work = {});

// Links the file open at src_fd, reached through its descriptor
// (/proc/self/fd), to the name twin, the twin beside dst; a leftover file
// there is replaced. Returns nothing, having changed nothing, when the file
// cannot be linked there (another mount, no /proc, a file system without
// hard links): the caller copies it then. Errors name dst ("link <dst>:
// ...", "open <dst>: is a directory").
std::optional<Status> LinkToTwin(int src_fd, const std::string& twin, const std::string& dst);

// Renames twin onto dst (calls.rename), replacing what dst held in one
// step; the directory is not flushed. On failure the twin is removed and
// the error names dst ("rename <dst>: ...", "open <dst>: is a directory").
Status RenameTwin(const std::string& twin, const std::string& dst, const FileSyncCalls& calls);

// Removes the name path while it still names the file with device number
// dev and inode number ino: a file put in its place since is not the
// caller's to remove. A name already gone counts as removed. Fails with
// "remove <path>: ...".
Status RemoveIfSameFile(const std::string& path, dev_t dev, ino_t ino);

// The directory part of path: "." when it has no "/", "/" for a file in
// the root.
std::string DirectoryOf(const std::string& path);

}  // namespace agent
