/*
 * Exercises DirListing on real scratch directories: byte-order sorting with "." and ".." dropped,
 * each entry keeping its own time when the status queries run on several threads, a link's own
 * time rather than its target's, names that outlive block changes and a move, removal of each kind
 * of entry, and the open error text. Each test builds entries with system calls, reads once, and
 * compares names, times or messages.
 */
#include "storage/dir_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace agent::storage {
namespace {

using agent::testing::TempDir;
using agent::testing::WriteFile;

// Copies each name view into an owned string, in listing order, so a whole listing can be checked
// with one vector equality.
std::vector<std::string> Names(const DirListing& listing) {
  std::vector<std::string> names;
  for (const DirEntry& e : listing.entries()) names.emplace_back(e.name);
  return names;
}

const DirEntry* Find(const DirListing& listing, std::string_view name) {
  for (const DirEntry& e : listing.entries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(DirListingTest, SortsByteOrderWithoutDotEntries) {
  TempDir dir;
  // "\xc3\xa9" (é) must sort after every ASCII name: bytes compare unsigned.
  for (const char* name : {"b", "\xc3\xa9", "B", ".hidden", "a.b.c", "10", "9", "-1"}) {
    WriteFile(dir.Path(name), "x");
  }
  ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0755), 0);
  const Result<DirListing> listing = DirListing::Read(dir.path());
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  // Byte values decide: '-' 0x2d < '.' 0x2e < '1' < '9' < 'B' 0x42 < 'a' < 'b' < 's' < 0xc3, so
  // "10" precedes "9"; ".hidden" and the directory "sub" stay, as only "." and ".." are dropped.
  EXPECT_EQ(Names(*listing), (std::vector<std::string>{"-1", ".hidden", "10", "9", "B", "a.b.c",
                                                       "b", "sub", "\xc3\xa9"}));
  for (const DirEntry& e : listing->entries()) {
    // Each view must be followed by a NUL, since Remove and the status queries hand name.data() to
    // system calls as a C string.
    EXPECT_EQ(e.name.data()[e.name.size()], '\0') << e.name;
  }
}

// Large directories have their status queries split between threads: every
// entry must still carry its own time, in name order.
TEST(DirListingTest, TimesOfALargeDirectoryStayWithTheirNames) {
  TempDir dir;
  // 10 000 entries exceed kParallelStatMinimum (8192), so the queries are split whenever the
  // machine reports more than one hardware thread.
  constexpr int kCount = 10'000;
  for (int i = 0; i < kCount; ++i) {
    // Names run from 100000 to 109999, all six digits, so byte order equals numeric order and
    // entry i must sit at index i.
    const std::string path = dir.Path(std::to_string(100'000 + i));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Access time is left alone; the modification time of 1 000 000 + i seconds and i nanoseconds
    // differs for every file, so an entry carrying a neighbour's time fails.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + i, i}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  const Result<DirListing> listing = DirListing::Read(dir.path());
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  ASSERT_EQ(listing->entries().size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const DirEntry& e = listing->entries()[static_cast<std::size_t>(i)];
    ASSERT_EQ(e.name, std::to_string(100'000 + i));
    ASSERT_EQ(e.mtime_sec, 1'000'000 + i) << e.name;
    ASSERT_EQ(e.mtime_nsec, i) << e.name;
  }
  // Without times the names are the same and the times zero.
  const Result<DirListing> names = DirListing::Read(dir.path(), DirListing::Times::kWithout);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(Names(*names), Names(*listing));
  // Times::kWithout skips the status queries, leaving the zeros ReadEntries stores.
  EXPECT_EQ(names->entries().back().mtime_sec, 0);
}

TEST(DirListingTest, ReportsEachEntrysOwnModificationTime) {
  TempDir dir;
  WriteFile(dir.Path("file"), "x");
  ASSERT_EQ(::symlink("file", dir.Path("link").c_str()), 0);
  // Access and modification times differ, and the link's differ from the file's, so reading the
  // wrong field or following the link would give a wrong value.
  const timespec file_times[2] = {{100, 5}, {200, 123456789}};
  const timespec link_times[2] = {{300, 0}, {400, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Path("file").c_str(), file_times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Path("link").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
  const Result<DirListing> listing = DirListing::Read(dir.path());
  ASSERT_TRUE(listing.ok());
  const DirEntry* file = Find(*listing, "file");
  const DirEntry* link = Find(*listing, "link");
  ASSERT_NE(file, nullptr);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(file->mtime_sec, 200);
  EXPECT_EQ(file->mtime_nsec, 123456789);
  EXPECT_EQ(link->mtime_sec, 400);
  EXPECT_EQ(link->mtime_nsec, 987654321);
}

// Enough long names to fill several name blocks; every name must survive
// both the block changes and moving the listing.
TEST(DirListingTest, ManyLongNamesStayIntact) {
  TempDir dir;
  std::vector<std::string> expected;
  // Each name is 6 digits plus 200 bytes, 207 with its NUL, so a 64 KiB block holds 316 names and
  // 1500 names need five blocks.
  for (int i = 0; i < 1500; ++i) {
    std::string name = std::to_string(100000 + i) + std::string(200, 'n');
    WriteFile(dir.Path(name), "");
    expected.push_back(std::move(name));
  }
  std::sort(expected.begin(), expected.end());
  Result<DirListing> read = DirListing::Read(dir.path());
  ASSERT_TRUE(read.ok());
  // Moving the listing out of the Result must leave every name view pointing at blocks the new
  // owner holds.
  const DirListing listing = std::move(read).value();
  EXPECT_EQ(Names(listing), expected);
}

TEST(DirListingTest, RemoveHandlesEveryKind) {
  TempDir dir;
  WriteFile(dir.Path("file"), "x");
  ASSERT_EQ(::mkdir(dir.Path("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Path("full").c_str(), 0755), 0);
  WriteFile(dir.Path("full/inner"), "x");
  // A link to a directory is unlinked itself; its target stays.
  ASSERT_EQ(::symlink("full", dir.Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  const Result<DirListing> listing = DirListing::Read(dir.path());
  ASSERT_TRUE(listing.ok());

  const struct {
    const char* name;
    std::string error;  // empty: removal succeeds
  } cases[] = {
      {"file", ""},
      {"empty", ""},
      {"link", ""},
      {"fifo", ""},
      {"full", "remove " + dir.Path("full") + ": directory not empty"},
      // Already gone: the listing is a snapshot.
      {"file", "remove " + dir.Path("file") + ": no such file or directory"},
  };
  // Cases run in order: the second "file" finds the entry already unlinked by the first, and
  // "full" fails with its inner file still present.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DirEntry* e = Find(*listing, c.name);
    ASSERT_NE(e, nullptr);
    const Status s = listing->Remove(*e);
    EXPECT_EQ(s.ok() ? std::string() : s.error().message(), c.error);
  }
  struct stat st;
  EXPECT_EQ(::lstat(dir.Path("full/inner").c_str(), &st), 0);
  // lstat does not follow links, so this checks that the link itself is gone, while the check
  // above shows its target still holds its contents.
  EXPECT_NE(::lstat(dir.Path("link").c_str(), &st), 0);
}

TEST(DirListingTest, UnreadableDirectoryNamesThePath) {
  TempDir dir;
  WriteFile(dir.Path("file"), "x");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.Path("missing"), "open " + dir.Path("missing") + ": no such file or directory"},
      {dir.Path("file"), "open " + dir.Path("file") + ": not a directory"},
      {dir.Path("missing/deeper"),
       "open " + dir.Path("missing/deeper") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    const Result<DirListing> listing = DirListing::Read(c.path);
    ASSERT_FALSE(listing.ok()) << c.path;
    EXPECT_EQ(listing.error().message(), c.error);
  }
}

}  // namespace
}  // namespace agent::storage
