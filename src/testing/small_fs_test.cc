#include "testing/small_fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace agent::testing {
namespace {

// The full-disk tests rely on this: a write past the mounted size fails
// with ENOSPC instead of landing on the machine's disk.
TEST(SmallFsTest, WritesPastTheSizeFailWithNoSpace) {
  std::string why;
  if (!MountSmallTmpfsAllowed(&why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  TempDir dir;
  ASSERT_TRUE(MountSmallTmpfs(dir.path(), 64 << 10).ok());
  const int fd = ::open(dir.Path("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  std::size_t written = 0;
  int err = 0;
  while (written < (1u << 20)) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0) {
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(err, ENOSPC);
  EXPECT_LE(written, std::size_t{64} << 10);
  ::unlink(dir.Path("f").c_str());
  ::umount(dir.path().c_str());  // lets TempDir remove the directory
}

}  // namespace
}  // namespace agent::testing
