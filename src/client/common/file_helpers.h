#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace agent {

// Bytes hashed or copied between two calls of the file progress hook.
inline constexpr std::size_t kFileProgressBytes = std::size_t{64} << 20;

// Called on the hashing or copying thread after every kFileProgressBytes
// that HashFile, HashFd, MoveFile and MoveOpenFile process, so that a long
// job on a large file can show a supervisor it is alive. nullptr (the
// default) for none. The hook must be cheap and must not call these helpers.
using FileProgressHook = void (*)();
void SetFileProgressHook(FileProgressHook hook);

// A SHA-512 digest of a file's bytes, exactly as stored.
using Digest = std::array<unsigned char, 64>;

// The SHA-512 digest of the whole content of the file at path, streamed
// through one large buffer so memory stays flat whatever the file's size.
// Fails with "open <path>: ..." or "read <path>: ..." (a directory, no
// permission, an I/O error). Stateless; callable from any thread.
Result<Digest> HashFile(const std::string& path);

// As HashFile, for an open readable descriptor: hashes from offset 0 to the
// end whatever the descriptor's position, which it leaves unchanged. path
// only names the file in errors. The descriptor stays owned by the caller.
Result<Digest> HashFd(int fd, const std::string& path);

// The digest as 128 lowercase hexadecimal characters: the form in which
// hashes are compared (exactly, case-sensitively) and name media files.
std::string HashHex(const Digest& digest);

// Writes all of data at fd's current position, retrying short and
// interrupted writes. Fails with "write <path>: ...".
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Moves the file at src to dst by copying its bytes (the two may lie on
// different file systems) and then removing src. The copy is written to the
// twin "<dir>/.<name>.tmp" beside dst, flushed to stable storage, given the
// permission bits of an existing dst (else it keeps 0666 less the umask) and
// renamed onto dst, and the directory is flushed: a reader never meets a
// partial file under dst, nor does a power cut leave one there.
// Failures: opening src gives "open <src>: ..." and changes nothing; a
// failure before the rename removes the twin and gives "<op> <dst>: ...",
// with src untouched; after the rename, a failed directory flush or removal
// of src is returned while dst already holds the complete copy.
Status MoveFile(const std::string& src, const std::string& dst);

// As MoveFile, but copies from the open readable descriptor src_fd (from
// offset 0 to its end) and afterwards removes src_path, the name under which
// that file was opened. Used for staging files that were checked through the
// same descriptor, so what is published is what was checked.
Status MoveOpenFile(int src_fd, const std::string& src_path, const std::string& dst);

// Creates the staging file at path, or reuses and empties the file already
// there, opened for reading and writing with permission bits mode (the
// umask applies). A symbolic link at path is never followed, and the file is
// accepted only when it is a regular file owned by the process's effective
// user; otherwise nothing is truncated and an error "open <path>: ..." is
// returned. Staging paths lie in directories that every user can write to.
Result<UniqueFd> CreateStagingFile(const std::string& path, mode_t mode);

// Opens the existing staging file at path read-only under the same rules as
// CreateStagingFile (no symbolic link, a regular file, owned by this user).
// Fails with "open <path>: ..." otherwise.
Result<UniqueFd> OpenStagingFile(const std::string& path);

}  // namespace agent
