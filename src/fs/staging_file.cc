#include "fs/staging_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace agent {
namespace {

// Accepts an opened staging file only when it is a regular file owned by
// this process's user and has no other name: anyone may plant files,
// devices or hard links at the predictable names in a shared directory.
Result<UniqueFd> CheckStaging(UniqueFd fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  if (st.st_uid != ::geteuid()) return Error("open " + path + ": owned by another user");
  if (st.st_nlink > 1) return Error("open " + path + ": has more than one link");
  if (st.st_nlink == 0) return Error("open " + path + ": removed while being opened");
  return fd;
}

}  // namespace

Result<UniqueFd> CreateStagingFile(const std::string& path, mode_t mode) {
  // No O_TRUNC here: a file that turns out not to be ours stays untouched.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return SystemError("open", path, errno);
  Result<UniqueFd> checked = CheckStaging(std::move(fd), path);
  if (!checked.ok()) return checked;
  if (::ftruncate(checked->get(), 0) != 0) return SystemError("truncate", path, errno);
  return checked;
}

Result<StagingFile> CreateUniqueStagingFile(const std::string& dir, const std::string& stem) {
  StagingFile file;
  file.path = dir + "/" + stem + ".XXXXXX";
  file.fd = UniqueFd(::mkostemp(file.path.data(), O_CLOEXEC));
  if (!file.fd.valid()) return SystemError("open", dir + "/" + stem + ".XXXXXX", errno);
  return file;
}

Result<UniqueFd> OpenStagingFile(const std::string& path) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it is rejected
  // right after.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  return CheckStaging(std::move(fd), path);
}

Result<UniqueFd> OpenStagingFileForUpdate(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  return CheckStaging(std::move(fd), path);
}

std::string StagingDirectory(const char* tmpdir) {
  std::string_view dir = tmpdir != nullptr ? tmpdir : "";
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/tmp" : std::string(dir);
}

}  // namespace agent
