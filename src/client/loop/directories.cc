#include "client/loop/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "log/log.h"

namespace agent::loop {
namespace {

// Creates path and its missing parents: parents with mode 0777, path itself
// with last_mode (the umask applies to both). A component that exists is
// accepted when it is a directory (also when another process created it
// meanwhile); one that exists as anything else fails the creation.
Status MakeDirectories(const std::string& path, mode_t last_mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    const bool last = path.find_first_not_of('/', part.size()) == std::string::npos;
    if (::mkdir(part.c_str(), last ? last_mode : 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return SystemError("mkdir", part, err);
  }
  if (path.empty()) return SystemError("mkdir", path, ENOENT);
  return Ok();
}

// Why the directory described by st, found at path, cannot hold staging
// files; empty when it can.
std::string StagingRefusal(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "owned by user " + std::to_string(st.st_uid) + ", neither the agent's user nor root";
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "every user may write to it and it has no sticky bit";
  }
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "the agent cannot write to it: " + ErrnoText(errno);
  }
  return std::string();
}

}  // namespace

Status PrepareDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return SystemError("stat", path, errno);
  return MakeDirectories(path, 0777);
}

Status PrepareStagingDirectory(const std::string& path) {
  const auto refuse = [&](std::string_view reason) {
    return Error("staging directory " + path + " (TMPDIR): " + std::string(reason));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return refuse(SystemError("stat", path, errno).message());
    // Private from the start: nobody else has any business in it.
    if (Status made = MakeDirectories(path, 0700); !made) return refuse(made.error().message());
    if (::stat(path.c_str(), &st) != 0) return refuse(SystemError("stat", path, errno).message());
  }
  if (const std::string why = StagingRefusal(path, st); !why.empty()) return refuse(why);
  return Ok();
}

void PrepareChangedDirectories(const std::string& plans_before, const std::string& plans_after,
                               const std::string& files_before, const std::string& files_after) {
  const std::pair<const std::string*, const std::string*> changes[] = {{&plans_before, &plans_after},
                                                                       {&files_before, &files_after}};
  for (const auto& [before, after] : changes) {
    if (*before == *after) continue;
    if (Status prepared = PrepareDirectory(*after); !prepared.ok()) {
      LogError("Directory preparing failed", {{"path", *after}, {"error", prepared.error()}});
    }
  }
}

}  // namespace agent::loop
