/*
 * Keeps a fresh /dev/shm directory only when it lies on another device than a TempDir; otherwise
 * removes it, leaving path_ empty.
 */
#include "testing/other_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "testing/temp_dir.h"

namespace agent::testing {

OtherFsDir::OtherFsDir() {
  std::string tmpl = "/dev/shm/agent-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  // Made only to learn TempDir's device, and removed when the constructor returns.
  const TempDir usual;
  struct stat here;
  struct stat there;
  if (::stat(usual.path().c_str(), &here) == 0 && ::stat(tmpl.c_str(), &there) == 0 &&
      here.st_dev != there.st_dev) {
    path_ = tmpl;
  } else {
    ::rmdir(tmpl.c_str());
  }
}

OtherFsDir::~OtherFsDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace agent::testing
