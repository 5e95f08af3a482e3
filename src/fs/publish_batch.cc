#include "fs/publish_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace agent {

PublishBatch::PublishBatch(std::string dir, const FileSyncCalls& calls)
    : dir_(std::move(dir)), calls_(calls) {}

PublishBatch::~PublishBatch() { Discard(); }

Status PublishBatch::Add(UniqueFd fd, const std::string& staging, const std::string& name) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    ::unlink(staging.c_str());
    return SystemError("stat", staging, err);
  }
  Status put = Accepts(name) ? PutInTwin(fd.get(), st, name)
                             : Error("open " + FinalPath(name) + ": waiting to be published already");
  // The twin holds the bytes now (or nothing is to be published): the
  // staging name has served its purpose.
  Status removed = RemoveIfSameFile(staging, st.st_dev, st.st_ino);
  if (put.ok() && !removed.ok()) ::unlink(TwinPath(name).c_str());
  if (!put.ok()) return put;
  if (!removed.ok()) return removed;
  waiting_.push_back(name);
  waiting_names_.insert(name);
  ReportFileDone();
  return Ok();
}

// Puts the bytes of the staging file open at fd (described by st) into the
// twin of name.
Status PublishBatch::PutInTwin(int fd, const struct stat& st, const std::string& name) {
  const std::string final_path = FinalPath(name);
  // Every failure to reach the final name is reported as its open would
  // report it, as MoveOpenFile does.
  if (!dir_dev_) {
    struct stat dir_st;
    if (::stat(dir_.c_str(), &dir_st) != 0) return SystemError("open", final_path, errno);
    dir_dev_ = dir_st.st_dev;
  }
  struct stat final_st;
  const bool exists = ::stat(final_path.c_str(), &final_st) == 0;
  if (!exists && errno != ENOENT) return SystemError("open", final_path, errno);
  if (exists && S_ISDIR(final_st.st_mode)) return SystemError("open", final_path, EISDIR);
  if (!new_bits_) new_bits_ = NewFileBits();
  const std::optional<mode_t> bits = exists ? std::optional<mode_t>(final_st.st_mode & 07777) : *new_bits_;
  const std::string twin = TwinPath(name);
  // On the directory's own file system the staging file itself becomes the
  // published file, with the bits a copy would have had. One with other
  // names could still change through them, and is copied.
  if (st.st_dev == *dir_dev_ && st.st_nlink == 1 && bits) {
    if ((st.st_mode & 07777) != *bits && ::fchmod(fd, *bits) != 0) {
      return SystemError("chmod", final_path, errno);
    }
    if (std::optional<Status> linked = LinkToTwin(fd, twin, final_path)) return std::move(*linked);
  }
  Result<UniqueFd> copy = CopyToTwin(fd, twin, final_path, exists ? bits : std::nullopt);
  if (!copy) return copy.error();
  return Ok();
}

Status PublishBatch::Flush() {
  if (waiting_.empty()) return Ok();
  const UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return SystemError("open", dir_, errno);
  // Every twin lies on this file system: one flush covers every waiting
  // byte (and more, which costs less than a flush per file).
  if (calls_.syncfs(dir.get()) != 0) return SystemError("syncfs", dir_, errno);
  return Ok();
}

Status PublishBatch::PublishNext() {
  const std::string name = std::move(waiting_.front());
  waiting_.pop_front();
  waiting_names_.erase(name);
  Status renamed = RenameTwin(TwinPath(name), FinalPath(name), calls_);
  if (renamed.ok()) ReportFileDone();
  return renamed;
}

void PublishBatch::Discard() {
  for (const std::string& name : waiting_) ::unlink(TwinPath(name).c_str());
  waiting_.clear();
  waiting_names_.clear();
}

Status PublishBatch::FlushDirectory() { return agent::FlushDirectory(dir_, calls_); }

}  // namespace agent
