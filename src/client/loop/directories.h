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

// The directory of the metrics file at path: the text before its last '/'
// ("/" for a file in the root directory); empty when path is empty or has
// no '/' (a file in the working directory, which is there).
std::string MetricsDirectory(const std::string& path);

// Makes sure the directory of the metrics file at path exists, creating it
// as PrepareDirectory does; nothing for an empty path or a file in the
// working directory. The metrics file is optional, so a failure does not
// stop the agent: it is logged at WARN ("Directory preparing failed", with
// "path", the directory, and "error") and returned; the metrics writer
// then reports its own failures.
Status PrepareMetricsDirectory(const std::string& path);

// The checks behind --check: what start-up would find, told without
// creating or changing anything. They answer for the process's effective
// user and groups, so they are run as the agent's user.

// Ok when PrepareDirectory(path) would succeed, the path then names a
// directory (a missing one counts as one: start-up creates it), and the
// effective user may use it as access asks (R_OK, W_OK and X_OK bits; 0
// for no more than its existence). Errors, each naming the path:
//   "stat <path>: <reason>"            the status query fails other than by absence
//   "<path> is not a directory"        it exists as something else
//   "access <path> (<rwx>): <reason>"  access is not granted
//   "mkdir <missing>: <reason>"        it is missing and could not be
//                                      created; <missing> is the first
//                                      component start-up would fail on
Status CheckDirectory(const std::string& path, int access);

// Ok when PrepareStagingDirectory(path) would succeed; else the error it
// would return ("staging directory <path> (TMPDIR): <reason>").
Status CheckStagingDirectory(const std::string& path);

}  // namespace agent::loop
