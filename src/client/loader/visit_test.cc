#include "client/loader/visit.h"

#include <gtest/gtest.h>

#include "client/loader/pass_test.h"

namespace agent {
namespace {

TEST_F(MediaLoadTest, StagingFileFromEarlierPassIsVerifiedWithoutDownload) {
  const model::Advert ad = Queue(6, 2, "https://cdn/left.mp4", "left over");
  WriteFile(StagingPath(ad), "left over");
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_EQ(ReadFile(MediaPath(ad)), "left over");
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"File already loaded\" MID=6 CID=2 path=" + StagingPath(ad),
      Summary(1, 0, 0),
  };
  EXPECT_EQ(PassLines(), expected);
}

// Media filed by an earlier run (or for another advert) is found before
// anything is downloaded: verified, refreshed and counted as present.
TEST_F(MediaLoadTest, ValidMediaFileIsRefreshedAndCountedWithoutDownload) {
  const model::Advert ad = Queue(7, 3, "https://cdn/present.mp4", "present");
  WriteFile(MediaPath(ad), "present");
  const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, MediaPath(ad).c_str(), old_times, 0), 0);

  ASSERT_TRUE(Load().ok());
  struct stat st;
  ASSERT_EQ(::stat(MediaPath(ad).c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 946684800 + 86400);
  EXPECT_TRUE(queue_.empty());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_TRUE(std::filesystem::is_empty(staging_));
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"File already exists\" MID=7 CID=3 path=" + MediaPath(ad),
      Summary(0, 0, 1),
  };
  EXPECT_EQ(PassLines(), expected);
  EXPECT_EQ(counts_.bytes, 0u);
}

// A staging copy left beside media that is filed and valid is removed.
TEST_F(MediaLoadTest, StagingFileOfMediaFoundFiledIsRemoved) {
  const model::Advert ad = Queue(9, 3, "https://cdn/twice.mp4", "twice");
  WriteFile(MediaPath(ad), "twice");
  WriteFile(StagingPath(ad), "twice");
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(queue_.empty());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_FALSE(Exists(StagingPath(ad)));
  EXPECT_EQ(ReadFile(MediaPath(ad)), "twice");
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"File already loaded\" MID=9 CID=3 path=" + StagingPath(ad),
      "level=DEBUG msg=\"File already exists\" MID=9 CID=3 path=" + MediaPath(ad),
      Summary(0, 0, 1),
  };
  EXPECT_EQ(PassLines(), expected);
}

// Filed media with the wrong content (cut short by a crash of an older
// version, or damaged) is removed and downloaded again in the same pass.
TEST_F(MediaLoadTest, InvalidMediaFileIsReplacedInTheSamePass) {
  const model::Advert ad = Queue(8, 3, "https://cdn/broken.mp4", "the good bytes");
  WriteFile(MediaPath(ad), "the good by");  // a truncated copy
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"File already exists\" MID=8 CID=3 path=" + MediaPath(ad),
      "level=WARN msg=\"Hashes exists mismatch\" MID=8 CID=3 expected=" + ad.hash +
          " got=" + testing::Sha512Hex("the good by"),
      "level=DEBUG msg=\"Loading started\" MID=8 CID=3",
      "level=DEBUG msg=\"Loading finished\" MID=8 CID=3 size=14",
      Summary(1, 0, 0),
  };
  EXPECT_EQ(PassLines(), expected);
  EXPECT_EQ(ReadFile(MediaPath(ad)), "the good bytes");
  EXPECT_FALSE(Exists(StagingPath(ad)));
  EXPECT_TRUE(queue_.empty());
}

// With a verified staging file already there, a wrong filed file is
// removed and the staging file filed in its place on the next pass.
TEST_F(MediaLoadTest, InvalidMediaFileBesideStagingIsReplacedNextPass) {
  const model::Advert ad = Queue(8, 3, "https://cdn/broken.mp4", "the good bytes");
  WriteFile(StagingPath(ad), "the good bytes");
  WriteFile(MediaPath(ad), "the good by");
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(CountContaining(PassLines(),
                            "level=WARN msg=\"Hashes exists mismatch\" MID=8 CID=3 expected=" +
                                ad.hash + " got=" + testing::Sha512Hex("the good by")),
            1u);
  EXPECT_EQ(PassLines().back(), Summary(0, 1, 0));
  EXPECT_FALSE(Exists(MediaPath(ad)));
  EXPECT_TRUE(Exists(StagingPath(ad)));

  capture_.Clear();
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_EQ(ReadFile(MediaPath(ad)), "the good bytes");
  EXPECT_FALSE(Exists(StagingPath(ad)));
  EXPECT_EQ(PassLines().back(), Summary(1, 0, 0));
}

// What sits at the media path before a download and cannot be used ends
// the visit as it would after one, without the download.
TEST_F(MediaLoadTest, UnusableMediaPathFailsWithoutDownload) {
  const model::Advert in_dir = Queue(51, 1, "https://cdn/dir.mp4", "dir");
  ASSERT_EQ(::mkdir(MediaPath(in_dir).c_str(), 0755), 0);
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"File already exists\" MID=51 CID=1 path=" + MediaPath(in_dir),
      "level=ERROR msg=\"Hashing failed\" MID=51 CID=1 path=" + MediaPath(in_dir) +
          " error=\"read " + MediaPath(in_dir) + ": is a directory\"",
      Summary(0, 1, 0),
  };
  EXPECT_EQ(PassLines(), expected);
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_EQ(queue_.count(51), 1u);

  // The media directory is a regular file: the look-up itself fails.
  capture_.Clear();
  queue_.clear();
  const model::Advert no_dir = Queue(52, 1, "https://cdn/nodir.mp4", "nodir");
  ASSERT_EQ(::rmdir(MediaPath(in_dir).c_str()), 0);
  ASSERT_EQ(::rmdir(files_.c_str()), 0);
  WriteFile(files_, "not a directory");
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> expected_no_dir = {
      "level=ERROR msg=\"File checking failed\" MID=" + StagingPath(no_dir) + " error=\"stat " +
          MediaPath(no_dir) + ": not a directory\"",
      Summary(0, 1, 0),
  };
  EXPECT_EQ(PassLines(), expected_no_dir);
  EXPECT_TRUE(client_.requests.empty());
}

// What cannot be a media file at a media path (a FIFO, a link to a device
// that never ends, a directory) is refused at once when it is looked for:
// one "Hashing failed" each, nothing downloaded for it, and the pass goes on
// to file the other media.
TEST_F(MediaLoadTest, SpecialFilesAtMediaPathsFailOnceEachAndThePassGoesOn) {
  const model::Advert fifo = Queue(71, 1, "https://cdn/fifo.mp4", "fifo");
  const model::Advert zero = Queue(72, 1, "https://cdn/zero.mp4", "zero");
  const model::Advert dir = Queue(73, 1, "https://cdn/dir.mp4", "dir");
  const model::Advert fine = Queue(74, 1, "https://cdn/fine.mp4", "fine");
  ASSERT_EQ(::mkfifo(MediaPath(fifo).c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", MediaPath(zero).c_str()), 0);
  ASSERT_EQ(::mkdir(MediaPath(dir).c_str(), 0755), 0);
  // A FIFO opened to wait for a writer would hang the pass: end it instead.
  ::alarm(120);
  ASSERT_TRUE(Load().ok());
  ::alarm(0);
  const std::vector<std::string> lines = PassLines();
  const struct {
    const model::Advert& ad;
    std::string reason;
  } refused[] = {{fifo, "not a regular file"}, {zero, "not a regular file"}, {dir, "is a directory"}};
  for (const auto& r : refused) {
    EXPECT_EQ(CountContaining(lines, "level=ERROR msg=\"Hashing failed\" MID=" + std::to_string(r.ad.id) +
                                         " CID=1 path=" + MediaPath(r.ad) + " error=\"read " + MediaPath(r.ad) +
                                         ": " + r.reason + "\""),
              1u)
        << r.ad.id;
    EXPECT_EQ(client_.RequestsFor(r.ad.url), 0u);
    EXPECT_EQ(queue_.count(r.ad.id), 1u);
  }
  EXPECT_EQ(CountContaining(lines, "Hashing failed"), 3u);
  EXPECT_EQ(lines.back(), Summary(1, 3, 0));
  EXPECT_EQ(ReadFile(MediaPath(fine)), "fine");
  EXPECT_EQ(queue_.count(fine.id), 0u);
}

// A hash that is not hash text never names a media file, so nothing under
// the path it would make is looked at, touched or removed.
TEST_F(MediaLoadTest, HashThatIsNoHashTextIsNeverJoinedIntoAPath) {
  model::Advert& ad = Queue(53, 1, "https://cdn/victim.mp4", "body");
  ad.hash = "../victim";
  const std::string victim = dir_.Path("victim.mp4");
  WriteFile(victim, "precious");
  const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), old_times, 0), 0);
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(CountContaining(PassLines(), "File already exists"), 0u);
  EXPECT_EQ(CountContaining(PassLines(), "Hashes loaded mismatch"), 1u);
  EXPECT_EQ(ReadFile(victim), "precious");
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
  EXPECT_EQ(client_.requests.size(), 1u);
}

// What may hold an item's staging name without being the agent's own
// staging file: planted by another user of a shared staging directory
// (links, a FIFO, their file), or a second name of one of the agent's files
// (what a publication cut short leaves). None of it is used, followed or
// changed, and none of it keeps the media from being found filed (and
// refreshed) or, when it is not, downloaded to a name of its own and filed.
TEST_F(MediaLoadTest, StagingNameHeldByWhatIsNotTheAgentsStillFilesTheMedia) {
  enum class Holder { kDanglingLink, kLinkToFile, kFifo, kForeignFile, kSecondName };
  const struct {
    const char* name;
    Holder holder;
    std::string reason;
  } cases[] = {
      {"a dangling link", Holder::kDanglingLink, "too many levels of symbolic links"},
      {"a link to a file with the right content", Holder::kLinkToFile, "too many levels of symbolic links"},
      {"a FIFO", Holder::kFifo, "not a regular file"},
      {"another user's file with the right content", Holder::kForeignFile, "owned by another user"},
      {"a second name of the agent's own file", Holder::kSecondName, "has more than one link"},
  };
  const std::string elsewhere = dir_.Path("elsewhere");
  std::uint64_t id = 80;
  for (const auto& c : cases) {
    for (const bool filed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (filed ? ", media filed" : ", media not filed"));
      if (c.holder == Holder::kForeignFile && ::geteuid() != 0) continue;  // only root can give a file away
      std::filesystem::remove_all(staging_);
      ASSERT_TRUE(std::filesystem::create_directory(staging_));
      ::unlink(elsewhere.c_str());
      queue_.clear();
      capture_.Clear();
      ++id;
      const model::Advert ad = Queue(id, 3, "https://cdn/m" + std::to_string(id) + ".mp4", "media bytes");
      const std::string staging = StagingPath(ad);
      switch (c.holder) {
        case Holder::kDanglingLink:
          ASSERT_EQ(::symlink(elsewhere.c_str(), staging.c_str()), 0);
          break;
        case Holder::kLinkToFile:
          WriteFile(elsewhere, "media bytes");
          ASSERT_EQ(::symlink(elsewhere.c_str(), staging.c_str()), 0);
          break;
        case Holder::kFifo:
          ASSERT_EQ(::mkfifo(staging.c_str(), 0666), 0);
          break;
        case Holder::kForeignFile:
          WriteFile(staging, "media bytes");
          ASSERT_EQ(::chown(staging.c_str(), 65534, 65534), 0);
          break;
        case Holder::kSecondName:
          WriteFile(elsewhere, "media bytes");
          ASSERT_EQ(::link(elsewhere.c_str(), staging.c_str()), 0);
          break;
      }
      if (filed) {
        WriteFile(MediaPath(ad), "media bytes");
        const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
        ASSERT_EQ(::utimensat(AT_FDCWD, MediaPath(ad).c_str(), old_times, 0), 0);
      } else {
        ::unlink(MediaPath(ad).c_str());
      }
      ::alarm(120);  // a FIFO opened to wait for a writer would hang the pass
      ASSERT_TRUE(Load().ok());
      ::alarm(0);

      const std::string mid = " MID=" + std::to_string(ad.id) + " CID=3";
      std::vector<std::string> expected = {
          "level=DEBUG msg=\"File already loaded\"" + mid + " path=" + staging,
          "level=WARN msg=\"File checking failed\" MID=" + staging + " error=\"open " + staging + ": " +
              c.reason + "\"",
      };
      if (filed) {
        expected.push_back("level=DEBUG msg=\"File already exists\"" + mid + " path=" + MediaPath(ad));
        expected.push_back(Summary(0, 0, 1));
      } else {
        expected.push_back("level=DEBUG msg=\"Loading started\"" + mid);
        expected.push_back("level=DEBUG msg=\"Loading finished\"" + mid + " size=11");
        expected.push_back(Summary(1, 0, 0));
      }
      EXPECT_EQ(PassLines(), expected);
      EXPECT_TRUE(queue_.empty());
      EXPECT_EQ(ReadFile(MediaPath(ad)), "media bytes");
      struct stat st;
      ASSERT_EQ(::stat(MediaPath(ad).c_str(), &st), 0);
      EXPECT_GT(st.st_mtim.tv_sec, 946684800 + 86400);
      EXPECT_EQ(client_.RequestsFor(ad.url), filed ? 0u : 1u);
      // What held the name is untouched, except the agent's own second
      // name, which goes; no staging file of the agent's stays.
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(staging_)) left.push_back(e.path().filename());
      if (c.holder == Holder::kSecondName) {
        EXPECT_TRUE(left.empty());
      } else {
        EXPECT_EQ(left, std::vector<std::string>{staging.substr(staging_.size() + 1)});
      }
      if (c.holder == Holder::kForeignFile) {
        EXPECT_EQ(ReadFile(staging), "media bytes");
      }
      if (c.holder == Holder::kLinkToFile || c.holder == Holder::kSecondName) {
        EXPECT_EQ(ReadFile(elsewhere), "media bytes");
      }
      if (c.holder == Holder::kDanglingLink) {
        EXPECT_FALSE(Exists(elsewhere));
      }
    }
  }
}

// Full disks. Each case mounts a small tmpfs in a mount namespace of the
// test process's own (CTest runs every case in a process of its own) and
// unmounts it before the scratch directory goes.
class FullDiskTest : public MediaLoadTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::MountSmallTmpfsAllowed(&why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
    reserve_ = 0;  // the file systems here are far smaller than the real reserve
  }
  void TearDown() override {
    for (const std::string& dir : mounted_) ::umount2(dir.c_str(), MNT_DETACH);
  }
  // Mounts a tmpfs of kSmallFsBytes over dir and fills all of it but
  // kRoomBytes with a file named "filler".
  void MountAlmostFull(const std::string& dir) {
    const Status mounted = testing::MountSmallTmpfs(dir, kSmallFsBytes);
    ASSERT_TRUE(mounted.ok()) << mounted.error().message();
    mounted_.push_back(dir);
    WriteFile(dir + "/filler", std::string(kSmallFsBytes - kRoomBytes, 'f'));
  }

  static constexpr std::size_t kSmallFsBytes = 64 << 10;
  static constexpr std::size_t kRoomBytes = 16 << 10;
  // Larger than the room left.
  const std::string body_ = std::string(kRoomBytes * 2, 'm');
  std::vector<std::string> mounted_;
};

// A download of known size that does not fit: room is made where it can
// be (nothing here: the filler is nobody's to remove), and when there is
// still none the item fails with the bytes needed and free, leaves no
// staging file, and is filed once there is room. Staging alone on the
// small file system (filing copies), and staging and media together on it
// (filing renames).
TEST_F(FullDiskTest, DownloadThatDoesNotFitLeavesNothing) {
  for (const bool media_too : {false, true}) {
    SCOPED_TRACE(media_too ? "staging and media on the full file system" : "staging on it");
    const std::string fs = dir_.Path(media_too ? "both" : "staging-only");
    ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
    MountAlmostFull(fs);
    staging_ = fs + "/staging";
    ASSERT_EQ(::mkdir(staging_.c_str(), 0755), 0);
    if (media_too) {
      files_ = fs + "/files";
      ASSERT_EQ(::mkdir(files_.c_str(), 0755), 0);
    }
    queue_.clear();
    capture_.Clear();
    const model::Advert ad = Queue(media_too ? 62 : 61, 1, "https://cdn/big.mp4", body_);

    ASSERT_TRUE(Load().ok());
    const std::vector<std::string> lines = PassLines();
    EXPECT_EQ(CountContaining(lines, "level=ERROR msg=\"No room for media\" MID=" + std::to_string(ad.id) +
                                         " CID=1 needed=" + std::to_string(body_.size()) + " free="),
              1u);
    EXPECT_EQ(lines.back(), Summary(0, 1, 0));
    EXPECT_FALSE(Exists(StagingPath(ad)));
    EXPECT_FALSE(Exists(ResumeRecordPath(StagingPath(ad))));
    EXPECT_FALSE(Exists(MediaPath(ad)));
    EXPECT_EQ(ReadFile(fs + "/filler").size(), kSmallFsBytes - kRoomBytes);

    ASSERT_EQ(::unlink((fs + "/filler").c_str()), 0);
    ASSERT_TRUE(Load().ok());
    EXPECT_TRUE(queue_.empty());
    EXPECT_EQ(ReadFile(MediaPath(ad)), body_);
    EXPECT_FALSE(Exists(StagingPath(ad)));
  }
}

// Room is made from media the plan in force does not name, oldest first,
// and from staging files of items no longer queued; never from media the
// plan names, staging files of queued items, or files not the agent's.
TEST_F(FullDiskTest, RoomComesFromWhatNoPlanNeedsOldestFirst) {
  const std::string fs = dir_.Path("both");
  ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
  ASSERT_TRUE(testing::MountSmallTmpfs(fs, kSmallFsBytes).ok());
  mounted_.push_back(fs);
  staging_ = fs + "/staging";
  files_ = fs + "/files";
  ASSERT_EQ(::mkdir(staging_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(files_.c_str(), 0755), 0);
  const std::string piece(8 << 10, 'x');
  const auto plant = [&](const std::string& path, std::int64_t age_seconds) {
    WriteFile(path, piece);
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000 - age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  plant(files_ + "/old.mp4", 300);        // no plan names it: goes first
  plant(files_ + "/newer.mp4", 200);      // then this one
  plant(files_ + "/kept.mp4", 400);       // the plan names it
  plant(staging_ + "/1.77", 500);         // a staging file of an item no longer queued
  plant(staging_ + "/1.77.resume", 500);  // ... and its record
  plant(staging_ + "/notes.txt", 600);    // not the agent's name: stays
  queue_.clear();
  const model::Advert ad = Queue(64, 1, "https://cdn/big.mp4", std::string(36 << 10, 'm'));
  ASSERT_TRUE(LoadNow([](PassOptions& o) {
                o.keep_media = [](std::string_view name) { return name == "kept.mp4"; };
              }).ok());
  EXPECT_EQ(ReadFile(MediaPath(ad)).size(), 36u << 10);
  EXPECT_FALSE(Exists(files_ + "/old.mp4"));
  EXPECT_FALSE(Exists(files_ + "/newer.mp4"));
  EXPECT_FALSE(Exists(staging_ + "/1.77"));
  EXPECT_TRUE(Exists(files_ + "/kept.mp4"));
  EXPECT_TRUE(Exists(staging_ + "/notes.txt"));
  const std::vector<std::string> lines = PassLines();
  // Media first, oldest first, then staging files.
  const auto at = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(at("msg=\"Media removed for room\" path=" + files_ + "/old.mp4"),
            at("msg=\"Media removed for room\" path=" + files_ + "/newer.mp4"));
  EXPECT_LT(at("msg=\"Media removed for room\" path=" + files_ + "/newer.mp4"),
            at("msg=\"File removed for room\" path=" + staging_ + "/1.77"));
  EXPECT_EQ(CountContaining(lines, "kept.mp4"), 0u);
  EXPECT_EQ(CountContaining(lines, "notes.txt"), 0u);
}

// A copy into a full media directory fails that item, which keeps its
// verified staging file and waits; the pass goes on to the next item. Once
// there is room the staging file is filed without a second download.
TEST_F(FullDiskTest, CopyIntoAFullMediaDirectoryFailsOnlyItsItem) {
  MountAlmostFull(files_);
  const model::Advert ad = Queue(63, 1, "https://cdn/big.mp4", body_);
  const model::Advert small = Queue(65, 1, "https://cdn/small.mp4", "small");
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> lines = PassLines();
  EXPECT_EQ(CountContaining(lines, "level=ERROR msg=\"No room for media\" MID=63 CID=1 path=" + MediaPath(ad)), 1u);
  EXPECT_EQ(ReadFile(MediaPath(small)), "small");
  EXPECT_EQ(lines.back(), Summary(1, 1, 0));
  EXPECT_EQ(ReadFile(StagingPath(ad)), body_);
  EXPECT_EQ(queue_.at(63).failures, 1u);

  ASSERT_EQ(::unlink((files_ + "/filler").c_str()), 0);
  capture_.Clear();
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.RequestsFor(ad.url), 1u);
  EXPECT_EQ(ReadFile(MediaPath(ad)), body_);
  EXPECT_FALSE(Exists(StagingPath(ad)));
  EXPECT_EQ(PassLines().back(), Summary(1, 0, 0));
}

}  // namespace
}  // namespace agent
