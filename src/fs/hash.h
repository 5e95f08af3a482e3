#pragma once

// SHA-512 digests of files, and the text that names media files.

#include <array>
#include <string>

#include "base/error.h"
#include "fs/file_work.h"

namespace agent {

// A SHA-512 digest of a file's bytes, exactly as stored.
using Digest = std::array<unsigned char, 64>;

// The SHA-512 digest of the content of the regular file at path, streamed
// through one large buffer so memory stays flat whatever the file's size.
// The file is opened without waiting (a FIFO there never blocks) and
// without becoming a controlling terminal, and hashed only up to the size
// it had when opened. Fails with "open <path>: ..." or "read <path>: ..."
// (no permission, an I/O error, "is a directory", "not a regular file": a
// FIFO, a device, a link to either). work: progress, and a stop, which
// ends the hash with "hash <path>: stopped". Stateless; callable from any
// thread.
Result<Digest> HashFile(const std::string& path, const FileWork& work = {});

// As HashFile, for an open readable descriptor: hashes from offset 0 up to
// the file's size at the call, whatever the descriptor's position, which it
// leaves unchanged; the same errors for what is not a regular file. path
// only names the file in errors. The descriptor stays owned by the caller.
Result<Digest> HashFd(int fd, const std::string& path, const FileWork& work = {});

// The digest as 128 lowercase hexadecimal characters: the form in which
// hashes are compared (exactly, case-sensitively) and name media files.
std::string HashHex(const Digest& digest);

}  // namespace agent
