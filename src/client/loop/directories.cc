#include "client/loop/directories.h"

#include <sys/stat.h>

#include <cerrno>

#include "log/log.h"

namespace agent::loop {
namespace {

// Creates path and its missing parents. A component that exists is
// accepted when it is a directory (also when another process created it
// meanwhile); one that exists as anything else fails the creation.
Status MakeDirectories(const std::string& path) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return SystemError("mkdir", part, err);
  }
  if (path.empty()) return SystemError("mkdir", path, ENOENT);
  return Ok();
}

}  // namespace

Status PrepareDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return SystemError("stat", path, errno);
  return MakeDirectories(path);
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
