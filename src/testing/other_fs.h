#pragma once

#include <string>

namespace agent::testing {

// A fresh directory on another file system than the one TempDir uses (a
// tmpfs at /dev/shm), removed with its content when destroyed, for tests of
// what crosses file systems. ok() is false, and path() empty, where there
// is no such file system.
class OtherFsDir {
 public:
  OtherFsDir();
  ~OtherFsDir();
  OtherFsDir(const OtherFsDir&) = delete;
  OtherFsDir& operator=(const OtherFsDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace agent::testing
