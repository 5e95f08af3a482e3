#pragma once

#include <string>

namespace agent::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with all its content
// when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes content to path (created or truncated, mode 0644); aborts the test
// binary on failure.
void WriteFile(const std::string& path, const std::string& content);
// The whole content of path; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// True when something (of any kind, a dangling link included) is at path.
bool Exists(const std::string& path);

}  // namespace agent::testing
