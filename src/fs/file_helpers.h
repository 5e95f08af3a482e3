#pragma once

#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace agent {

// Bytes hashed or copied between two calls of the file progress hook.
inline constexpr std::size_t kFileProgressBytes = std::size_t{64} << 20;

// Called on the hashing or copying thread after every kFileProgressBytes
// that HashFile, HashFd, MoveFile and MoveOpenFile process, and once more
// when one of them completes, so that a long job on a large file, or a pass
// over many small ones, can show a supervisor it is alive. nullptr (the
// default) for none. The hook must be cheap and must not call these helpers.
using FileProgressHook = void (*)();
void SetFileProgressHook(FileProgressHook hook);
// Calls the progress hook once, for a file finished by other means than
// the helpers above (PublishBatch writes and names files one by one).
void ReportFileDone();

// A SHA-512 digest of a file's bytes, exactly as stored.
using Digest = std::array<unsigned char, 64>;

// The SHA-512 digest of the content of the regular file at path, streamed
// through one large buffer so memory stays flat whatever the file's size.
// The file is opened without waiting (a FIFO there never blocks) and
// without becoming a controlling terminal, and hashed only up to the size
// it had when opened. Fails with "open <path>: ..." or "read <path>: ..."
// (no permission, an I/O error, "is a directory", "not a regular file": a
// FIFO, a device, a link to either). Stateless; callable from any thread.
Result<Digest> HashFile(const std::string& path);

// As HashFile, for an open readable descriptor: hashes from offset 0 up to
// the file's size at the call, whatever the descriptor's position, which it
// leaves unchanged; the same errors for what is not a regular file. path
// only names the file in errors. The descriptor stays owned by the caller.
Result<Digest> HashFd(int fd, const std::string& path);

// The digest as 128 lowercase hexadecimal characters: the form in which
// hashes are compared (exactly, case-sensitively) and name media files.
std::string HashHex(const Digest& digest);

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
// Either way the directory is flushed before src is removed; a file system
// that cannot flush a directory (EINVAL, ENOTSUP) is taken as having
// nothing to flush.
// Failures: opening src gives "open <src>: ..." and changes nothing. A
// failure before dst is replaced leaves src in place and no twin behind and
// names dst with the operation as the file system reported it: "open <dst>:
// not a directory" when a parent is a regular file, "open <dst>: is a
// directory", "open <dst>: no such file or directory" for a missing
// directory, "write <dst>: no space left on device" for a copy that runs
// out of space; the twin's name never appears. After dst is replaced, a
// failed directory flush or removal of src is returned while dst already
// holds the complete file.
Status MoveFile(const std::string& src, const std::string& dst);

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
                    DirectoryFlush flush = DirectoryFlush::kNow);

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

// Copies the file open at src_fd (offset 0 to its end) into twin, the twin
// beside dst: created or emptied, never through a symbolic link, with bits
// when given (else 0666 less the umask). Not flushed: the twin is returned
// open for writing, for the caller to flush it or close it. Errors name dst
// ("open <dst>: ...", "write <dst>: ..."), and the twin is then removed.
Result<UniqueFd> CopyToTwin(int src_fd, const std::string& twin, const std::string& dst,
                            std::optional<mode_t> bits);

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

// Creates the staging file at path, or reuses and empties the file already
// there, opened for reading and writing with permission bits mode (the
// umask applies). A symbolic link at path is never followed, and the file is
// accepted only when it is a regular file owned by the process's effective
// user with no other name (one link: a hard link planted there would let a
// write through it change the file it links to); otherwise nothing is
// truncated and an error "open <path>: ..." is returned ("not a regular
// file", "owned by another user", "has more than one link"). Staging paths
// may lie in directories that every user can write to.
Result<UniqueFd> CreateStagingFile(const std::string& path, mode_t mode);

// A staging file made under a name of its own, and that name.
struct StagingFile {
  UniqueFd fd;
  std::string path;
};

// Creates a new staging file <dir>/<stem>.XXXXXX, the last six characters
// chosen at random (mkostemp), so that no other user can predict the name
// or plant anything under it: the file is always a new one, never reached
// through a link. Open for reading and writing, mode 0600. Fails with "open
// <dir>/<stem>.XXXXXX: ...".
Result<StagingFile> CreateUniqueStagingFile(const std::string& dir, const std::string& stem);

// Opens the existing staging file at path read-only under the same rules as
// CreateStagingFile (no symbolic link, a regular file, owned by this user,
// one link). Fails with "open <path>: ..." otherwise.
Result<UniqueFd> OpenStagingFile(const std::string& path);

// As OpenStagingFile, open for reading and writing, its content kept: for a
// download that goes on where an earlier one broke off.
Result<UniqueFd> OpenStagingFileForUpdate(const std::string& path);

// The directory for staging files: the value of TMPDIR when it is set and
// not empty (trailing "/" dropped), else "/tmp". tmpdir is that variable's
// value or nullptr.
std::string StagingDirectory(const char* tmpdir);

}  // namespace agent
