#include "client/loop/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "log/log.h"

namespace agent::loop {
namespace {

// Calls visit(part, last) for each leading part of path that names a
// directory to create, from the top down ("a", "a/b", "a/b/c" for "a/b/c";
// the root and repeated slashes give none of their own), until visit
// returns an error, which is returned.
template <typename Visit>
Status ForEachPart(const std::string& path, Visit visit) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    const bool last = path.find_first_not_of('/', part.size()) == std::string::npos;
    if (Status s = visit(part, last); !s.ok()) return s;
  }
  return Ok();
}

// Creates path and its missing parents: parents with mode 0777, path itself
// with last_mode (the umask applies to both). A component that exists is
// accepted when it is a directory (also when another process created it
// meanwhile); one that exists as anything else fails the creation.
Status MakeDirectories(const std::string& path, mode_t last_mode) {
  if (path.empty()) return SystemError("mkdir", path, ENOENT);
  return ForEachPart(path, [&](const std::string& part, bool last) -> Status {
    if (::mkdir(part.c_str(), last ? last_mode : 0777) == 0) return Ok();
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return SystemError("mkdir", part, err);
  });
}

// Whether MakeDirectories(path) would succeed, found out without creating
// anything: the error it would return, naming the same component. Once one
// component can be made, the rest below it can be too.
Status CheckCreation(const std::string& path) {
  if (path.empty()) return SystemError("mkdir", path, ENOENT);
  std::string parent = path.front() == '/' ? "/" : ".";
  bool creatable = false;
  return ForEachPart(path, [&](const std::string& part, bool) -> Status {
    if (creatable) return Ok();
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return SystemError("mkdir", part, EEXIST);
      parent = part;
      return Ok();
    }
    if (errno != ENOENT) return SystemError("mkdir", part, errno);
    // A dangling symbolic link: mkdir finds the name taken.
    if (::lstat(part.c_str(), &st) == 0) return SystemError("mkdir", part, EEXIST);
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return SystemError("mkdir", part, errno);
    }
    creatable = true;
    return Ok();
  });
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

Error StagingError(const std::string& path, std::string_view reason) {
  return Error("staging directory " + path + " (TMPDIR): " + std::string(reason));
}

// "rwx" with a '-' for each of R_OK, W_OK and X_OK not in access.
std::string AccessLetters(int access) {
  std::string letters = "---";
  if ((access & R_OK) != 0) letters[0] = 'r';
  if ((access & W_OK) != 0) letters[1] = 'w';
  if ((access & X_OK) != 0) letters[2] = 'x';
  return letters;
}

}  // namespace

Status PrepareDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return SystemError("stat", path, errno);
  return MakeDirectories(path, 0777);
}

Status PrepareStagingDirectory(const std::string& path) {
  const auto refuse = [&](std::string_view reason) { return StagingError(path, reason); };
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

std::string MetricsDirectory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

Status PrepareMetricsDirectory(const std::string& path) {
  const std::string dir = MetricsDirectory(path);
  if (dir.empty()) return Ok();
  Status prepared = PrepareDirectory(dir);
  if (!prepared.ok()) LogWarn("Directory preparing failed", {{"path", dir}, {"error", prepared.error()}});
  return prepared;
}

Status CheckDirectory(const std::string& path, int access) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return SystemError("stat", path, errno);
    return CheckCreation(path);
  }
  if (!S_ISDIR(st.st_mode)) return Error(path + " is not a directory");
  if (access != 0 && ::faccessat(AT_FDCWD, path.c_str(), access, AT_EACCESS) != 0) {
    return Error("access " + path + " (" + AccessLetters(access) + "): " + ErrnoText(errno));
  }
  return Ok();
}

Status CheckStagingDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return StagingError(path, SystemError("stat", path, errno).message());
    if (Status creatable = CheckCreation(path); !creatable) return StagingError(path, creatable.error().message());
    return Ok();
  }
  if (const std::string why = StagingRefusal(path, st); !why.empty()) return StagingError(path, why);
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
