#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/error.h"
#include "base/unique_fd.h"
#include "fs/file_helpers.h"

namespace agent {

// Staging files published into one directory together, so that making the
// bytes of many files durable costs one flush of one file system rather
// than one per file, and naming them one flush of the directory:
//
//   Add each staging file once written; Flush; PublishNext for each waiting
//   file, in the order added; FlushDirectory once at the end.
//
// Add puts each file's bytes into the twin beside its final name (TwinName):
// linked there from the open descriptor when the staging file lies on the
// directory's file system, else copied. Its staging file is then removed.
// Flush makes every twin durable with one syncfs of the directory's file
// system, and only then does PublishNext rename a twin onto its final name,
// so no file gets its final name before its bytes are durable. The batch
// holds no open descriptor, so it takes any number of files. Twins still
// waiting when Discard is called or the batch is destroyed are removed.
// Each file added and each file named counts as file progress
// (ReportFileDone). For one thread.
class PublishBatch {
 public:
  // dir: the directory the files are published into. calls must outlive
  // the batch.
  PublishBatch(std::string dir, const FileSyncCalls& calls);
  ~PublishBatch();
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

  // Whether a file to be named name can join the waiting ones: false while
  // a waiting file goes to the same name, whose twin it holds. Publish the
  // waiting files first then.
  bool Accepts(const std::string& name) const { return !waiting_names_.contains(name); }

  // Takes the staging file just written through fd and found at staging, to
  // be published as <dir>/<name> (which Accepts). Its twin gets the
  // permission bits of the file of that name already there, else those of
  // a new file (0666 less the umask). Fails naming the final path as
  // MoveOpenFile does ("open <final>: is a directory", "write <final>: no
  // space left on device", ...). Either way the staging file is gone
  // afterwards, and on failure no twin is left.
  Status Add(UniqueFd fd, const std::string& staging, const std::string& name);

  std::size_t waiting() const { return waiting_.size(); }
  // The final path of the next file PublishNext names; only while
  // waiting() > 0.
  std::string next_final() const { return dir_ + "/" + waiting_.front(); }

  // Makes the bytes of every waiting file durable with one flush of the
  // directory's file system (syncfs). Fails with "syncfs <dir>: ...",
  // having named nothing.
  Status Flush();

  // Renames the next waiting file's twin onto its final name, replacing
  // what had the name in one step. On failure the error names the final
  // path and the twin is gone.
  Status PublishNext();

  // Removes the twins of all waiting files.
  void Discard();

  // Flushes the directory's entries (FlushDirectory), so that the names
  // given survive a power cut.
  Status FlushDirectory();

 private:
  std::string FinalPath(const std::string& name) const { return dir_ + "/" + name; }
  std::string TwinPath(const std::string& name) const { return dir_ + "/" + TwinName(name); }
  Status PutInTwin(int fd, const struct stat& st, const std::string& name);

  const std::string dir_;
  const FileSyncCalls& calls_;
  std::optional<dev_t> dir_dev_;
  std::optional<std::optional<mode_t>> new_bits_;  // NewFileBits, read once
  std::deque<std::string> waiting_;                // final names, in order
  std::unordered_set<std::string> waiting_names_;
};

}  // namespace agent
