#pragma once

#include <string>

#include "base/error.h"

namespace agent::loop {

// Makes sure path can be used as a directory at start-up. When its status
// query (following links) succeeds, nothing is done, whatever it names.
// When the path does not exist it is created with every missing parent,
// mode 0777 before the umask. Any other failure of the query, or a failed
// creation, is returned; its text names the path.
Status PrepareDirectory(const std::string& path);

// After a reload: prepares each of the plans and media directories whose
// path the reload changed (before -> after), as start-up does, so that the
// new directories are there before the next cycle uses them. A failure is
// logged at ERROR ("Directory preparing failed", with "path" and "error")
// and the agent goes on; the operations that use the directory then fail
// and say so until it exists.
void PrepareChangedDirectories(const std::string& plans_before, const std::string& plans_after,
                               const std::string& files_before, const std::string& files_after);
// Makes sure path (TMPDIR, or /tmp) can hold the agent's staging files at
// start-up. When it does not exist it is created with mode 0700, its
// missing parents as PrepareDirectory creates them. It is then refused when
// it (following links) is not a directory, is owned by neither the
// process's effective user nor root, may be written by every user without
// the sticky bit (another user could then swap or remove the agent's
// staging files), or cannot be written and searched by the process. Every
// error reads "staging directory <path> (TMPDIR): <reason>".
Status PrepareStagingDirectory(const std::string& path);

}  // namespace agent::loop
