#include "client/loader/background_mover.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

UniqueFd OpenForMove(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

// Moves run one at a time, each collected before the next starts; a failed
// one reports the move's own error and leaves its source for a later try,
// and the mover goes on with the next.
TEST(BackgroundMoverTest, MovesOneAtATimeAndReportsEachResult) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("blocked").c_str(), 0755), 0);
  const struct {
    const char* name;
    const char* content;
    const char* error;  // nullptr when the move succeeds
  } cases[] = {
      {"first", "one", nullptr},
      {"blocked", "two", "is a directory"},
      {"third", "three", nullptr},
  };
  BackgroundMover mover;
  EXPECT_TRUE(mover.Wait().ok());  // nothing under way
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.Path(std::string(c.name) + ".staging");
    const std::string dst = dir.Path(c.name);
    WriteFile(src, c.content);
    ASSERT_TRUE(mover.Ready());
    mover.Start(OpenForMove(src), src, dst);
    EXPECT_TRUE(mover.busy());
    EXPECT_EQ(mover.destination(), dst);
    const Status moved = mover.Wait();
    EXPECT_FALSE(mover.busy());
    EXPECT_EQ(mover.destination(), "");
    if (c.error == nullptr) {
      ASSERT_TRUE(moved.ok()) << moved.error().message();
      EXPECT_EQ(ReadFile(dst), c.content);
      EXPECT_FALSE(Exists(src));
    } else {
      ASSERT_FALSE(moved.ok());
      EXPECT_EQ(moved.error().message(), "open " + dst + ": " + c.error);
      EXPECT_EQ(ReadFile(src), c.content);
    }
  }
}

// A mover destroyed with a move under way lets it finish: the file is in
// place, whole, and its source is gone.
TEST(BackgroundMoverTest, DestructionFinishesTheMoveUnderWay) {
  TempDir dir;
  const std::string src = dir.Path("staging");
  const std::string dst = dir.Path("media");
  const std::string content(1 << 20, 'm');
  WriteFile(src, content);
  {
    BackgroundMover mover;
    ASSERT_TRUE(mover.Ready());
    mover.Start(OpenForMove(src), src, dst);
  }
  EXPECT_EQ(ReadFile(dst), content);
  EXPECT_FALSE(Exists(src));
}

}  // namespace
}  // namespace agent
