#pragma once

// Staging files, where downloads and subplan files are written before they
// are published: created or reopened only as this user's own regular files,
// never through a link, even in a directory that every user can write to.

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace agent {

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
