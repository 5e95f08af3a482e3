// End-to-end runs of the real agent binary against nginx on loopback: the
// whole sync of a plan (media filed, subplan files written, the events of
// the first cycle in order), the retry of a download answered with an error
// page, the storage cleanups at start-up and in the second cycle, and a
// crash test that kills the agent with SIGKILL at random moments of a
// multi-file sync and checks that no file under a final name is ever partial
// or wrong; and, as root, the agent on a small tmpfs of its own: a full disk
// and a new plan whose media need the old plan's room.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "testing/https_servers.h"
#include "testing/other_fs.h"
#include "testing/random_bytes.h"
#include "testing/sha512.h"
#include "testing/small_fs.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::RandomBytes;

using testing::AgentBinary;
using testing::NginxServer;
using testing::ReadFile;
using testing::Sha512Hex;
using testing::Sha512OfFile;
using testing::Subprocess;
using testing::TempDir;
using testing::WriteFile;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Entry names of dir, without "." and "..", in byte order.
std::vector<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
  }
  return {names.begin(), names.end()};
}

using testing::Exists;

// A value as the log line shows it: quoted when it holds a blank, "=" or a
// double quote (the values used here need no escapes).
std::string Shown(const std::string& value) {
  return value.find_first_of(" =\"") == std::string::npos ? value : "\"" + value + "\"";
}

// Unix seconds as the agent formats a plan time with TZ=UTC.
std::string Rfc3339Utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A subplan staging name (<created>.<start>.XXXXXX) with its six random
// characters shown as "XXXXXX"; any other text unchanged.
std::string MaskRandom(const std::string& text) {
  static const std::regex kRandom("(^|/)(-?[0-9]+\\.-?[0-9]+\\.)[A-Za-z0-9]{6}( |$)");
  return std::regex_replace(text, kRandom, "$1$2XXXXXX$3");
}

// Standard output as event lines with the time prefix dropped
// ("level=DEBUG msg=..."), the uptime shown as "*" and the random part of
// subplan staging names as "XXXXXX".
std::vector<std::string> Events(const std::string& out) {
  std::vector<std::string> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t pos = line.find(" level=");
    if (pos != std::string::npos) line = line.substr(pos + 1);
    for (const std::string_view key : {" uptime=", " took="}) {
      if (const std::size_t at = line.find(key); at != std::string::npos) {
        const std::size_t value = at + key.size();
        line.replace(value, line.find(' ', value) - value, "*");  // npos - value: to the end
      }
    }
    if (line.find("msg=\"Subplan filled\"") != std::string::npos) line = MaskRandom(line);
    events.push_back(line);
  }
  return events;
}

// Whether an event comes from the media loader's thread: its passes run
// beside the main cycle, so its events interleave with the cycle's.
bool LoaderEvent(const std::string& event) {
  static const char* const kLoaderMessages[] = {
      "Loading started",      "Loading finished",     "File already loaded",   "File already exists",
      "Hashes loaded mismatch", "Hashes exists mismatch", "Loading failed",      "Coping failed",
      "Hashing failed",       "File creating failed", "File checking failed",  "File deleting failed",
      "File touching failed", "Have no media for load", "Media loading pass",  "Media already filed",
      "Media loading waiting", "Loading progress",    "Loading paused",        "Similar failures not logged"};
  for (const char* msg : kLoaderMessages) {
    if (event.find("msg=\"" + std::string(msg) + "\"") != std::string::npos) return true;
  }
  return false;
}

// The events of one thread: the loader's, or the main cycle's.
std::vector<std::string> ThreadEvents(const std::vector<std::string>& events, bool loader) {
  std::vector<std::string> kept;
  for (const std::string& e : events) {
    if (LoaderEvent(e) == loader) kept.push_back(e);
  }
  return kept;
}

// The events from the first one equal to first up to and including the next
// one that begins with last.
std::vector<std::string> Slice(const std::vector<std::string>& events, const std::string& first,
                               const std::string& last) {
  std::vector<std::string> slice;
  for (const std::string& e : events) {
    if (slice.empty() && e != first) continue;
    slice.push_back(e);
    if (slice.size() > 1 && e.rfind(last, 0) == 0) break;
  }
  return slice;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Expects want to appear in events as a subsequence of whole lines.
void ExpectInOrder(const std::vector<std::string>& events, const std::vector<std::string>& want) {
  std::size_t at = 0;
  for (const std::string& w : want) {
    while (at < events.size() && events[at] != w) ++at;
    ASSERT_LT(at, events.size()) << "missing in order: " << w << "\nevents:\n" << Joined(events);
    ++at;
  }
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Watches directories for the ways a name can come to hold a file: created
// there, written to, or renamed onto. Publication by rename is the only one
// that never shows a reader a partial file, so creations and writes are
// collected for names that do not begin with "." (the twins a copy writes
// first begin with one). A file written elsewhere and renamed into place
// shows no write under its final name, though its writer may close it
// there afterwards.
class PublicationWatch {
 public:
  explicit PublicationWatch(const std::vector<std::string>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::string& dir : dirs) {
      const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
      if (wd >= 0) dirs_[wd] = dir;
    }
  }
  bool ok() const { return fd_.valid() && !dirs_.empty(); }

  // Reads the events queued so far. Returns the "<dir>/<name>" of every
  // final name created or written in place, and "lost events" when the
  // kernel's queue overflowed.
  std::vector<std::string> InPlaceWrites() {
    std::vector<std::string> found;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) found.push_back("lost events");
        if (e->len == 0 || e->name[0] == '.') continue;
        const std::string path = dirs_[e->wd] + "/" + e->name;
        if (e->mask & IN_MOVED_TO) {
          ++renamed_;
        } else if (e->mask & (IN_CREATE | IN_MODIFY)) {
          found.push_back(path);
        }
      }
    }
    return found;
  }
  // Final names that appeared by a rename so far.
  int renamed() const { return renamed_; }

 private:
  UniqueFd fd_;
  std::map<int, std::string> dirs_;
  int renamed_ = 0;
};

// Collects the names created in one directory, to see where the agent
// stages its files.
class CreatedNames {
 public:
  explicit CreatedNames(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ok_ = fd_.valid() && ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE) >= 0;
  }
  bool ok() const { return ok_; }
  // Every name created so far, each once, in byte order.
  std::vector<std::string> Names() {
    alignas(inotify_event) char buf[16 * 1024];
    for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len > 0) names_.insert(e->name);
      }
    }
    return {names_.begin(), names_.end()};
  }

 private:
  UniqueFd fd_;
  bool ok_ = false;
  std::set<std::string> names_;
};

// Waits for things to happen to names in one directory: a name created,
// renamed into it or written to, as inotify tells it.
class NameWatch {
 public:
  explicit NameWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ok_ = fd_.valid() && ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY) >= 0;
  }
  bool ok() const { return ok_; }
  // Waits until an event of mask happens to name (or has happened since
  // the last wait), at most bound. True when it did.
  bool WaitFor(const std::string& name, std::uint32_t mask, milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      alignas(inotify_event) char buf[16 * 1024];
      for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          if (e->len > 0) seen_[e->name] |= e->mask;
        }
      }
      if (seen_[name] & mask) {
        seen_[name] &= ~mask;
        return true;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  UniqueFd fd_;
  bool ok_ = false;
  std::map<std::string, std::uint32_t> seen_;
};

// One advert and the media file nginx serves for it.
struct MediaItem {
  std::uint64_t id = 0;
  std::int64_t campaign = 0;
  std::string served;  // its path under the nginx root
  std::string url;     // the advert's URL
  std::string hash;    // the advert's hash text
  std::string ext;     // the extension the agent files it with
  std::size_t size = 0;
  std::string FileName() const { return hash + ext; }
};

// One slot of the plan.
struct Slot {
  std::int64_t start = 0;
  std::vector<std::int64_t> ids;
};

// A loopback plan service (nginx serving /mediaplan, /adverts and media
// files from a scratch root) and the agent's directories and configuration.
// The agent stages its files in a private directory (TMPDIR), unless a test
// sets tmpdir_ to /tmp, where it then runs without TMPDIR. Staging files
// that the plan's campaign numbers and times name are removed before and
// after each test.
class AgentEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearProxyEnvironment();
    for (const char* d : {"pki", "www", "www/media", "www/plain", "www/slow", "www/slow-whole", "nginx", "plans",
                          "files", "tmp"}) {
      ASSERT_EQ(::mkdir(dir_.Path(d).c_str(), 0755), 0) << d;
    }
    auto pki = testing::MakeTestPki(dir_.Path("pki"));
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    ca_file_ = pki->ca_file;
    auto nginx = NginxServer::Start(*pki, dir_.Path("www"), dir_.Path("nginx"));
    ASSERT_TRUE(nginx.ok()) << nginx.error().message();
    nginx_ = std::move(*nginx);
    // Campaign numbers and plan times unique to this process and test keep
    // the fixed staging paths in the shared /tmp apart from other runs.
    std::random_device rd;
    std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid()));
    campaign_base_ = 100'000'000'000 + static_cast<std::int64_t>(rng() % 800'000'000'000);
    created_ = 1'600'000'000 + (::getpid() % 1'000'000) * 100 + static_cast<std::int64_t>(rng() % 100);
    tmpdir_ = dir_.Path("tmp");
    ASSERT_EQ(::chmod(tmpdir_.c_str(), 0700), 0);
  }

  void TearDown() override {
    for (const std::string& path : StagingPaths()) ::unlink(path.c_str());
  }

  // The media's staging paths, and the subplan staging files of this test's
  // plan that are in the staging directory now.
  std::vector<std::string> StagingPaths() const {
    std::vector<std::string> paths;
    for (const MediaItem& m : media_) paths.push_back(StagingPath(m));
    for (const std::string& name : ListDir(tmpdir_)) {
      for (const Slot& s : slots_) {
        if (MaskRandom(tmpdir_ + "/" + name) == SubplanStaging(s)) paths.push_back(tmpdir_ + "/" + name);
      }
    }
    return paths;
  }

  // Adds an advert whose media nginx serves at /<place>/<name> with
  // content; url_suffix is appended to its URL (a query string, say). The
  // places are "media" (compressed on request), "plain" (never compressed),
  // "slow" (1 MiB/s) and "slow-whole" (1 MiB/s, Range requests ignored).
  const MediaItem& AddMedia(std::uint64_t id, const std::string& name, const std::string& content,
                      const std::string& ext, const std::string& url_suffix = "",
                      const std::string& place = "media") {
    MediaItem m;
    m.id = id;
    m.campaign = campaign_base_ + static_cast<std::int64_t>(id);
    m.served = place + "/" + name;
    m.url = nginx_->Url("/" + place + "/" + name) + url_suffix;
    m.hash = Sha512Hex(content);
    m.ext = ext;
    m.size = content.size();
    WriteFile(dir_.Path("www/" + m.served), content);
    ::unlink(StagingPath(m).c_str());
    media_.push_back(m);
    return media_.back();
  }

  void AddSlot(std::int64_t start, std::vector<std::int64_t> ids) {
    slots_.push_back({start, std::move(ids)});
  }

  std::string StagingPath(const MediaItem& m) const {
    return tmpdir_ + "/" + std::to_string(m.campaign) + "." + std::to_string(m.id);
  }
  // A subplan's staging path, its random part shown as "XXXXXX".
  std::string SubplanStaging(const Slot& s) const {
    return tmpdir_ + "/" + std::to_string(created_) + "." + std::to_string(s.start) + ".XXXXXX";
  }
  std::string SubplanName(const Slot& s) const {
    return std::to_string(created_) + "." + std::to_string(s.start) + ".mediaplan";
  }

  // The subplan file's content: one line per listed ID and advert with it.
  std::string SubplanContent(const Slot& s) const {
    std::string content;
    for (const std::int64_t id : s.ids) {
      for (const MediaItem& m : media_) {
        if (static_cast<std::int64_t>(m.id) != id) continue;
        content += std::to_string(id) + " " + std::to_string(m.campaign) + " " + m.url + " " + m.hash + "\n";
      }
    }
    return content;
  }

  // Writes /mediaplan and /adverts into the nginx root.
  void Publish() {
    std::string plan = "{\"ID\": " + std::to_string(plan_id_) +
                       ", \"CreatedAt\": \"2024-05-17T09:30:15.047+02:00\", \"UpdatedAt\": "
                       "\"2024-05-17T09:30:15Z\", \"DeletedAt\": null, \"created\": " +
                       std::to_string(created_) + ", \"entries\": [";
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      plan += std::string(i ? ", " : "") + "{\"start\": " + std::to_string(slots_[i].start) + ", \"entries\": [";
      for (std::size_t j = 0; j < slots_[i].ids.size(); ++j) {
        plan += std::string(j ? ", " : "") + std::to_string(slots_[i].ids[j]);
      }
      plan += "]}";
    }
    plan += "]}\n";
    std::string adverts = "{\"adverts\": [";
    for (std::size_t i = 0; i < media_.size(); ++i) {
      const MediaItem& m = media_[i];
      adverts += std::string(i ? ", " : "") + "{\"ID\": " + std::to_string(m.id) +
                 ", \"CreatedAt\": \"2024-05-17T09:30:15Z\", \"DeletedAt\": null, \"campaign\": " +
                 std::to_string(m.campaign) + ", \"media\": {\"ID\": " + std::to_string(m.id) +
                 ", \"name\": \"clip\", \"hash\": null, \"url\": \"\"}, \"hash\": \"" + m.hash +
                 "\", \"url\": \"" + m.url + "\"}";
    }
    adverts += "]}\n";
    WriteFile(dir_.Path("www/mediaplan"), plan);
    WriteFile(dir_.Path("www/adverts"), adverts);
    // Each publication gets a modification time of its own, as a plan
    // service's new version does: nginx's validators (modification second
    // and size) then change even for a version written within the same
    // second as the one before and of the same size, which the agent's
    // conditional requests would otherwise take as unchanged.
    const timespec stamp[2] = {{1'700'000'000 + ++publications_, 0}, {1'700'000'000 + publications_, 0}};
    for (const char* name : {"www/mediaplan", "www/adverts"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Path(name).c_str(), stamp, 0), 0) << name;
    }
  }

  std::string ApiUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(nginx_->port()) + path;
  }

  // Starts the agent; wrapper goes before its command line (a private
  // mount namespace, say).
  std::unique_ptr<Subprocess> StartAgent(const std::vector<std::string>& wrapper = {}) {
    WriteFile(dir_.Path("cfg"), "[global]\ntype = e2e\nloglevel = debug\ndatapath = " + dir_.Path("data") +
                                    "\napi = 127.0.0.1:" + std::to_string(nginx_->port()) +
                                    "\n[media]\nplans = " + dir_.Path(store_ + "plans") + "\nfiles = " +
                                    dir_.Path(store_ + "files") + "\n");
    std::vector<std::string> argv = wrapper;
    argv.push_back(AgentBinary());
    argv.push_back(dir_.Path("cfg"));
    return std::make_unique<Subprocess>(
        argv, std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_file_},
                                                 {"TZ", "UTC"},
                                                 {"TMPDIR", tmpdir_ == "/tmp" ? "\x01unset" : tmpdir_}});
  }

  // Stops the agent with SIGTERM (honoured after the current pause) and
  // expects status 0 with "Stopped" as the last line.
  static void Stop(Subprocess& agent) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(seconds(90)), 0);
    const std::vector<std::string> events = Events(agent.Stdout());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "level=INFO msg=Stopped");
  }

  // The "Media loading queued" event of an item, listed under ID id.
  static std::string QueuedEvent(const MediaItem& m) {
    return "level=INFO msg=\"Media loading queued\" MID=" + std::to_string(m.id) +
           " CID=" + std::to_string(m.campaign) + " hash=" + m.hash.substr(0, 10) + "... URL=" + Shown(m.url);
  }
  static std::string StartedEvent(const MediaItem& m) {
    return "level=DEBUG msg=\"Loading started\" MID=" + std::to_string(m.id) + " CID=" + std::to_string(m.campaign);
  }
  static std::string DownloadedEvent(const MediaItem& m) {
    return "level=DEBUG msg=\"Loading finished\" MID=" + std::to_string(m.id) +
           " CID=" + std::to_string(m.campaign) + " size=" + std::to_string(m.size);
  }
  static std::string SummaryEvent(int loaded, int failed, int exists, int waiting = 0) {
    return "level=DEBUG msg=\"Loading finished\" loaded=" + std::to_string(loaded) +
           " failed=" + std::to_string(failed) + " exists=" + std::to_string(exists) +
           " waiting=" + std::to_string(waiting);
  }
  // The INFO line of a pass that did something, before its bytes and time.
  static std::string PassEvent(int loaded, int failed, int exists, int queued) {
    return std::string(loaded == 0 && failed == 0 && queued == 0 ? "level=INFO msg=\"Media already filed\""
                                                                  : "level=INFO msg=\"Media loading pass\"") +
           " loaded=" + std::to_string(loaded) + " failed=" + std::to_string(failed) +
           " exists=" + std::to_string(exists) + " waiting=0 queued=" + std::to_string(queued);
  }
  std::string PlanRequestEvent() const {
    return "level=INFO msg=\"Request result\" method=GET URL=" + ApiUrl("/mediaplan") +
           " mpTS=" + Rfc3339Utc(created_);
  }
  std::string AdvertsRequestEvent() const {
    return "level=INFO msg=\"Request result\" method=GET URL=" + ApiUrl("/adverts") +
           " count=" + std::to_string(media_.size());
  }
  std::vector<std::string> SubplanEvents() const {
    std::vector<std::string> events;
    for (const Slot& s : slots_) {
      events.push_back("level=DEBUG msg=\"Subplan filled\" path=" + SubplanStaging(s) +
                       " size=" + std::to_string(SubplanContent(s).size()));
      events.push_back("level=DEBUG msg=\"Subplan moved\" path=" + dir_.Path("plans/" + SubplanName(s)));
    }
    return events;
  }

  const MediaItem* FindMedia(std::uint64_t id) const {
    for (const MediaItem& m : media_) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }

  // Checks what a reader of the two directories may meet: every name that
  // does not begin with "." is an expected media or subplan name holding
  // exactly the expected bytes; a name beginning with "." is only the twin
  // ".<name>.tmp" of an expected name, so there is at most one per name.
  // With complete, every expected name must be there. Returns the number of
  // twins found.
  int CheckStore(bool complete) const {
    std::map<std::string, std::string> media;  // file name -> hash text of its content
    for (const MediaItem& m : media_) media[m.FileName()] = m.hash;
    std::map<std::string, std::string> subplans;
    for (const Slot& s : slots_) subplans[SubplanName(s)] = Sha512Hex(SubplanContent(s));
    return CheckDir(dir_.Path("files"), std::move(media), complete) +
           CheckDir(dir_.Path("plans"), std::move(subplans), complete);
  }

  static int CheckDir(const std::string& dir, std::map<std::string, std::string> want, bool complete) {
    int twins = 0;
    for (const std::string& name : ListDir(dir)) {
      if (name[0] == '.') {
        const std::size_t n = name.size();
        const bool twin = n > 5 && name.compare(n - 4, 4, ".tmp") == 0 && want.count(name.substr(1, n - 5)) == 1;
        EXPECT_TRUE(twin) << "stray file " << dir << "/" << name;
        ++twins;
        continue;
      }
      const auto it = want.find(name);
      if (it == want.end()) {
        ADD_FAILURE() << "unexpected file " << dir << "/" << name;
        continue;
      }
      EXPECT_EQ(Sha512OfFile(dir + "/" + name), it->second) << "partial or wrong file " << dir << "/" << name;
      want.erase(it);
    }
    if (complete) {
      for (const auto& [name, hash] : want) ADD_FAILURE() << "missing file " << dir << "/" << name;
    }
    return twins;
  }

  TempDir dir_;
  std::string tmpdir_;  // the agent's staging directory
  // Where the agent's plans and media directories are, under dir_ ("" for
  // dir_ itself, "disk/" for a file system mounted there).
  std::string store_;
  std::string ca_file_;
  std::unique_ptr<NginxServer> nginx_;
  std::int64_t campaign_base_ = 0;
  std::int64_t created_ = 0;
  std::uint64_t plan_id_ = 42;
  std::int64_t publications_ = 0;  // Publish() calls so far
  std::vector<MediaItem> media_;
  std::vector<Slot> slots_;
};

// Without TMPDIR, staging files go to /tmp.
TEST_F(AgentEndToEndTest, FirstCycleFilesEveryMediaAndWritesEverySubplan) {
  tmpdir_ = "/tmp";
  std::mt19937_64 rng(7);
  AddMedia(1, "a.mp4", RandomBytes(rng, 48 * 1024 + 5), ".mp4");
  // The query is not removed before the extension is taken.
  AddMedia(2, "b.bin", RandomBytes(rng, 1024 * 1024 + 17), ".2", "?v=1.2");
  AddMedia(3, "noext", RandomBytes(rng, 3 * 1024 * 1024), "");
  AddSlot(created_ + 600, {1, 2});
  AddSlot(created_ + 1200, {3, 1});
  AddSlot(created_ + 1800, {99});  // an ID no advert carries: an empty file
  Publish();

  PublicationWatch watch({dir_.Path("files"), dir_.Path("plans")});
  ASSERT_TRUE(watch.ok());
  auto agent = StartAgent();
  // The cycle's subplan files, and the pass's media, which may still be
  // under way when the cycle ends.
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Cicle finished\"")) << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Media loading pass\"")) << agent->Stdout();
  // Every media and subplan file appeared whole, by a rename.
  EXPECT_EQ(watch.InPlaceWrites(), std::vector<std::string>{});
  EXPECT_EQ(watch.renamed(), 6);

  const std::vector<std::string> events = Events(agent->Stdout());
  // The main cycle's own events: the plan, its adverts, the queueing of its
  // media and its subplan files.
  const std::vector<std::string> cycle = Slice(ThreadEvents(events, false),
                                               "level=DEBUG msg=\"Main running\" cicle=5 uptime=*",
                                               "level=DEBUG msg=\"Cicle finished\"");
  std::vector<std::string> want = {"level=DEBUG msg=\"Main running\" cicle=5 uptime=*", PlanRequestEvent(),
                                   "level=DEBUG msg=\"Got new mediaplan\"", AdvertsRequestEvent(),
                                   "level=DEBUG msg=\"Adverts list updated\"",
                                   "level=INFO msg=\"Mediaplan adopted\" ID=42 slots=3 media=3 filed=0 unadvertised=1",
                                   "level=WARN msg=\"Media has no advert\" ID=42 MID=99"};
  // 1 is listed twice and queued once.
  for (const std::uint64_t id : {1, 2, 3}) want.push_back(QueuedEvent(*FindMedia(id)));
  for (const std::string& e : SubplanEvents()) want.push_back(e);
  want.push_back("level=DEBUG msg=\"Mediaplan filled\"");
  want.push_back("level=DEBUG msg=\"Cicle finished\"");
  EXPECT_EQ(Joined(cycle), Joined(want));
  // The loader's: each media exactly once, in the order the plan plays them
  // (slot by slot), then the pass's summary.
  const std::vector<std::string> loading = ThreadEvents(events, true);
  std::vector<std::string> want_loading;
  for (const std::uint64_t id : {1, 2, 3}) {
    want_loading.push_back(StartedEvent(*FindMedia(id)));
    want_loading.push_back(DownloadedEvent(*FindMedia(id)));
  }
  want_loading.push_back(SummaryEvent(3, 0, 0));
  std::uint64_t bytes = 0;
  for (const MediaItem& m : media_) bytes += m.size;
  want_loading.push_back(PassEvent(3, 0, 0, 0) + " bytes=" + std::to_string(bytes) + " took=*");
  EXPECT_EQ(Joined(loading), Joined(want_loading));

  // Exactly the expected media and subplan files, with exactly the expected
  // bytes, no twin beside them and no staging file left in /tmp.
  EXPECT_EQ(CheckStore(/*complete=*/true), 0);
  for (const std::string& path : StagingPaths()) EXPECT_FALSE(Exists(path)) << path;
  EXPECT_EQ(SubplanContent(slots_[0]), "1 " + std::to_string(campaign_base_ + 1) + " " + media_[0].url + " " +
                                           media_[0].hash + "\n2 " + std::to_string(campaign_base_ + 2) + " " +
                                           media_[1].url + " " + media_[1].hash + "\n");
  EXPECT_EQ(SubplanContent(slots_[2]), "");

  // The plan service gets the agent's own User-Agent; media servers do not.
  const std::vector<std::string> access = nginx_->AccessLog(5);
  ASSERT_EQ(access.size(), 5u) << Joined(access);
  EXPECT_TRUE(access[0].starts_with("HTTP/2.0 200 /mediaplan ") && access[0].ends_with(" ostrel-planner/1.0.2"))
      << access[0];
  EXPECT_TRUE(access[1].starts_with("HTTP/2.0 200 /adverts ") && access[1].ends_with(" ostrel-planner/1.0.2"))
      << access[1];
  for (std::size_t i = 2; i < access.size(); ++i) {
    EXPECT_TRUE(access[i].starts_with("HTTP/2.0 200 /media/") && access[i].ends_with(" -")) << access[i];
  }

  Stop(*agent);
}

// The requests nginx logged after the first `from` lines, as "<status> <uri>".
std::vector<std::string> RequestsAfter(const std::vector<std::string>& access, std::size_t from) {
  std::vector<std::string> requests;
  for (std::size_t i = from; i < access.size(); ++i) {
    std::istringstream line(access[i]);
    std::string protocol, status, uri;
    line >> protocol >> status >> uri;
    requests.push_back(status + " " + uri);
  }
  return requests;
}

// Staging files of both kinds go to TMPDIR. After a kill and a restart over
// a plan whose media are all filed, nothing is downloaded again: every item
// counts as present, and no staging file stays in TMPDIR, also not the copy
// of one that a crash right after its download left there. A filed media
// file whose content was damaged is still downloaded again and replaced.
TEST_F(AgentEndToEndTest, RestartOverAFiledPlanDownloadsNoMedia) {
  std::mt19937_64 rng(17);
  const std::string one = RandomBytes(rng, 300 * 1024 + 1);
  AddMedia(1, "one.mp4", one, ".mp4");
  AddMedia(2, "two.mp4", RandomBytes(rng, 1024 * 1024 + 7), ".mp4");
  AddMedia(3, "three", RandomBytes(rng, 70 * 1024), "");
  AddSlot(created_ + 60, {1, 2});
  AddSlot(created_ + 120, {3});
  Publish();

  CreatedNames staged(tmpdir_);
  ASSERT_TRUE(staged.ok());
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Mediaplan filled\"")) << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout(SummaryEvent(3, 0, 0).substr(12))) << agent->Stdout();
  agent->Signal(SIGKILL);
  EXPECT_EQ(agent->Wait(), 128 + SIGKILL);
  std::vector<std::string> events = Events(agent->Stdout());
  ExpectInOrder(ThreadEvents(events, false), {SubplanEvents()[0], SubplanEvents()[2]});
  std::vector<std::string> want_staged;
  for (const MediaItem& m : media_) want_staged.push_back(StagingPath(m).substr(tmpdir_.size() + 1));
  for (const Slot& s : slots_) want_staged.push_back(SubplanStaging(s).substr(tmpdir_.size() + 1));
  std::sort(want_staged.begin(), want_staged.end());
  std::vector<std::string> staged_names = staged.Names();
  for (std::string& name : staged_names) name = MaskRandom(name);
  std::sort(staged_names.begin(), staged_names.end());
  EXPECT_EQ(staged_names, want_staged);
  for (const MediaItem& m : media_) {
    EXPECT_FALSE(Exists("/tmp/" + StagingPath(m).substr(tmpdir_.size() + 1))) << m.id;
  }
  EXPECT_EQ(ListDir(tmpdir_), std::vector<std::string>{});
  EXPECT_EQ(CheckStore(/*complete=*/true), 0);

  // Restart, with a staging copy of the first media left behind.
  WriteFile(StagingPath(media_[0]), one);
  std::size_t logged = nginx_->AccessLog(5).size();
  agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Mediaplan filled\"")) << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Media already filed\"")) << agent->Stdout();
  events = Events(agent->Stdout());
  // After the restart, one INFO line says that everything was already filed.
  ExpectInOrder(events, {"level=DEBUG msg=\"File already loaded\" MID=1 CID=" +
                             std::to_string(media_[0].campaign) + " path=" + StagingPath(media_[0]),
                         SummaryEvent(0, 0, 3), PassEvent(0, 0, 3, 0) + " bytes=0 took=*"});
  EXPECT_EQ(Count(Joined(events), "msg=\"Loading started\""), 0) << Joined(events);
  EXPECT_EQ(RequestsAfter(nginx_->AccessLog(logged + 2), logged),
            (std::vector<std::string>{"200 /mediaplan", "200 /adverts"}));
  EXPECT_EQ(ListDir(tmpdir_), std::vector<std::string>{});
  EXPECT_EQ(CheckStore(/*complete=*/true), 0);
  Stop(*agent);

  // Damage one filed media file: only that one is downloaded again.
  const MediaItem& two = media_[1];
  WriteFile(dir_.Path("files/" + two.FileName()), std::string(two.size, 'x'));
  logged = nginx_->AccessLog(logged + 2).size();
  agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Mediaplan filled\"")) << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout(SummaryEvent(1, 0, 2).substr(12))) << agent->Stdout();
  events = Events(agent->Stdout());
  ExpectInOrder(events, {"level=WARN msg=\"Hashes exists mismatch\" MID=2 CID=" + std::to_string(two.campaign) +
                             " expected=" + two.hash + " got=" + Sha512Hex(std::string(two.size, 'x')),
                         StartedEvent(two), DownloadedEvent(two), SummaryEvent(1, 0, 2)});
  EXPECT_EQ(Count(Joined(events), "msg=\"Loading started\""), 1) << Joined(events);
  EXPECT_EQ(RequestsAfter(nginx_->AccessLog(logged + 3), logged),
            (std::vector<std::string>{"200 /mediaplan", "200 /adverts", "200 /media/two.mp4"}));
  EXPECT_EQ(ListDir(tmpdir_), std::vector<std::string>{});
  EXPECT_EQ(CheckStore(/*complete=*/true), 0);
  Stop(*agent);
}

// The plan in force keeps its media whatever their time: a restart after
// the filed media and subplan files were set 31 days back (as a clock that
// jumped a month ahead sees them) removes nothing and downloads nothing.
// A media file deleted under the running agent is queued again by the next
// plan check and comes back; so does a deleted subplan file.
TEST_F(AgentEndToEndTest, PlanInForceSurvivesAgeAndDeletion) {
  std::mt19937_64 rng(23);
  AddMedia(1, "one.mp4", RandomBytes(rng, 200 * 1024), ".mp4");
  AddMedia(2, "two.mp4", RandomBytes(rng, 50 * 1024 + 3), ".mp4");
  AddSlot(created_ + 60, {1});
  AddSlot(created_ + 120, {2, 1});
  Publish();

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Mediaplan filled\"")) << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout(SummaryEvent(2, 0, 0).substr(12))) << agent->Stdout();
  Stop(*agent);
  ASSERT_EQ(CheckStore(/*complete=*/true), 0);

  const std::time_t month_ago = std::time(nullptr) - 31 * 24 * 3600;
  const timespec times[2] = {{month_ago, 0}, {month_ago, 0}};
  for (const std::string& dir : {std::string("files"), std::string("plans")}) {
    for (const std::string& name : ListDir(dir_.Path(dir))) {
      ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Path(dir + "/" + name).c_str(), times, 0), 0) << name;
    }
  }
  std::size_t logged = nginx_->AccessLog(3).size();
  agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Media already filed\"")) << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Mediaplan filled\"")) << agent->Stdout();
  std::vector<std::string> events = Events(agent->Stdout());
  ExpectInOrder(events, {"level=DEBUG msg=\"Media cleanup finished\" skipped=2 removed=0 failed=0"});
  EXPECT_EQ(Count(Joined(events), "msg=\"Loading started\""), 0) << Joined(events);
  EXPECT_EQ(RequestsAfter(nginx_->AccessLog(logged + 2), logged),
            (std::vector<std::string>{"200 /mediaplan", "200 /adverts"}));
  EXPECT_EQ(CheckStore(/*complete=*/true), 0);

  // Deleted under the running agent: back by the next check, a minute on.
  const MediaItem& two = media_[1];
  ASSERT_EQ(::unlink(dir_.Path("files/" + two.FileName()).c_str()), 0);
  ASSERT_EQ(::unlink(dir_.Path("plans/" + SubplanName(slots_[0])).c_str()), 0);
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Media files missing, queued again\" count=1 MID=2", seconds(150)))
      << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout(DownloadedEvent(two).substr(12), seconds(60))) << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Subplan files missing, written again\" count=1", seconds(60)))
      << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout(SummaryEvent(1, 0, 0).substr(12), seconds(60))) << agent->Stdout();
  Stop(*agent);
  EXPECT_EQ(CheckStore(/*complete=*/true), 0);
}

// The plans directory on a full file system: the subplan files that cannot
// be written leave neither a partial file nor a twin there, the agent keeps
// cycling, and once there is room the next plan's files are written.
TEST_F(AgentEndToEndTest, FullPlansDirectoryLeavesNoPartialSubplanAndNoTwin) {
  std::string why;
  if (!testing::MountSmallTmpfsAllowed(&why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  if (!Exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare(1)";
  std::mt19937_64 rng(19);
  AddMedia(1, "one.mp4", RandomBytes(rng, 20000), ".mp4");
  AddSlot(created_ + 60, {1});
  AddSlot(created_ + 120, {1, 1});
  Publish();

  // A tmpfs of four pages over the plans directory, in the agent's own
  // mount namespace, filled up before the agent starts.
  constexpr std::size_t kFsBytes = 16384;
  const std::string plans = dir_.Path("plans");
  const std::string mount = "mount -t tmpfs -o " + testing::SmallTmpfsMountOptions(kFsBytes) + " tmpfs '" +
                            plans + "' && head -c " + std::to_string(kFsBytes) + " /dev/zero > '" + plans +
                            "/filler' && exec \"$0\" \"$@\"";
  auto agent = StartAgent({"/usr/bin/unshare", "-m", "sh", "-c", mount});
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Mediaplan filling failed\"")) << agent->Stdout() << agent->Stderr();
  // What the agent sees at the plans directory.
  const std::string seen = "/proc/" + std::to_string(agent->pid()) + "/root" + plans;
  EXPECT_EQ(ListDir(seen), std::vector<std::string>{"filler"});
  const std::vector<std::string> events = Events(agent->Stdout());
  const auto failed = std::find_if(events.begin(), events.end(), [](const std::string& e) {
    return e.starts_with("level=WARN msg=\"Mediaplan filling failed\"");
  });
  ASSERT_NE(failed, events.end());
  EXPECT_NE(failed->find("no space left on device"), std::string::npos) << *failed;
  EXPECT_EQ(failed->find(".tmp"), std::string::npos) << *failed;

  // Room again, and a new plan: its subplan files are written whole.
  ASSERT_EQ(::unlink((seen + "/filler").c_str()), 0);
  created_ += 1;
  Publish();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Mediaplan filled\"", seconds(60))) << agent->Stdout();
  std::vector<std::string> want;
  for (const Slot& slot : slots_) {
    want.push_back(SubplanName(slot));
    EXPECT_EQ(ReadFile(seen + "/" + SubplanName(slot)), SubplanContent(slot));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(seen), want);
  Stop(*agent);
}

// Media, plans and staging (TMPDIR) on one small tmpfs, mounted in the
// agent's own mount namespace over dir_/disk; the test sees that file
// system through /proc/<agent>/root while the agent runs.
class SmallDiskTest : public AgentEndToEndTest {
 protected:
  void SetUp() override {
    AgentEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    if (!testing::MountSmallTmpfsAllowed(&why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
    if (!Exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare(1)";
    ASSERT_EQ(::mkdir(dir_.Path("disk").c_str(), 0755), 0);
    store_ = "disk/";
    tmpdir_ = dir_.Path("disk/tmp");
  }

  // Starts the agent on a tmpfs of bytes bytes holding its three
  // directories, made before it starts (the staging one private).
  std::unique_ptr<Subprocess> StartOnSmallDisk(std::size_t bytes) {
    const std::string disk = dir_.Path("disk");
    const std::string script = "mount -t tmpfs -o " + testing::SmallTmpfsMountOptions(bytes) + " tmpfs '" + disk +
                               "' && mkdir '" + disk + "/files' '" + disk + "/plans' && mkdir -m 700 '" + disk +
                               "/tmp' && exec \"$0\" \"$@\"";
    auto agent = StartAgent({"/usr/bin/unshare", "-m", "sh", "-c", script});
    seen_ = "/proc/" + std::to_string(agent->pid()) + "/root" + disk;
    return agent;
  }

  // A directory of the small disk ("files", "plans", "tmp") as the agent
  // sees it; valid while it runs.
  std::string Seen(const std::string& dir) const { return seen_ + "/" + dir; }

  // Bytes free on the small disk, as the agent sees it.
  std::uint64_t FreeOnDisk() const {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(Seen("files").c_str(), &vfs), 0);
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }

  // Expects the media directory to hold exactly the given media, whole.
  void ExpectFiled(const std::vector<const MediaItem*>& want) const {
    std::vector<std::string> names;
    for (const MediaItem* m : want) {
      names.push_back(m->FileName());
      EXPECT_EQ(Sha512OfFile(Seen("files/" + m->FileName())), m->hash) << m->id;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ListDir(Seen("files")), names);
  }

  // The index of the first event that begins with prefix; events.size()
  // when there is none.
  static std::size_t IndexOf(const std::vector<std::string>& events, const std::string& prefix) {
    const auto it = std::find_if(events.begin(), events.end(),
                                 [&](const std::string& e) { return e.starts_with(prefix); });
    return static_cast<std::size_t>(it - events.begin());
  }

  std::string seen_;
};

// A full disk: the plan's first media is twice the size of the whole file
// system, the others are small. The big one's size is known from its
// answer, so it fails once with "No room for media" before a byte of it is
// written and leaves neither staging file nor resume record behind: the
// disk is not left full. The small media after it and the subplan files
// are filed within the first two cycles.
TEST_F(SmallDiskTest, FullDiskFilesTheSmallMediaAndLeavesNothingOfTheBigOne) {
  constexpr std::size_t kDiskBytes = 8 << 20;
  std::mt19937_64 rng(31);
  const MediaItem big = AddMedia(1, "big.mp4", RandomBytes(rng, 16 << 20), ".mp4", "", "plain");
  const MediaItem s2 = AddMedia(2, "s2.mp4", RandomBytes(rng, 300 * 1024 + 1), ".mp4", "", "plain");
  const MediaItem s3 = AddMedia(3, "s3.mp4", RandomBytes(rng, 200 * 1024 + 2), ".mp4", "", "plain");
  const MediaItem s4 = AddMedia(4, "s4.mp4", RandomBytes(rng, 100 * 1024 + 3), ".mp4", "", "plain");
  AddSlot(created_ + 60, {1, 2});
  AddSlot(created_ + 120, {3, 1, 4});
  Publish();

  auto agent = StartOnSmallDisk(kDiskBytes);
  // The first pass: the big one fails, the three small ones are filed.
  ASSERT_TRUE(agent->WaitForStdout(SummaryEvent(3, 1, 0).substr(12))) << agent->Stdout() << agent->Stderr();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Mediaplan filled\"")) << agent->Stdout();
  // Nothing of the big one on the disk; taken before the stdout below, so
  // that the stdout shows whether a second try had begun by then.
  const std::vector<std::string> staged = ListDir(Seen("tmp"));
  const std::uint64_t free = FreeOnDisk();
  ExpectFiled({&s2, &s3, &s4});
  for (const Slot& s : slots_) {
    EXPECT_EQ(ReadFile(Seen("plans/" + SubplanName(s))), SubplanContent(s)) << SubplanName(s);
  }
  const std::vector<std::string> events = Events(agent->Stdout());

  ASSERT_EQ(Count(Joined(events), StartedEvent(big)), 1) << "the big one was tried again\n" << Joined(events);
  EXPECT_EQ(staged, std::vector<std::string>{}) << "staging files left on the full disk";
  EXPECT_GE(free, kDiskBytes / 2) << "the disk was left (nearly) full";
  EXPECT_LT(free, kDiskBytes) << "not the small disk";
  const std::size_t no_room = IndexOf(
      events, "level=ERROR msg=\"No room for media\" MID=1 CID=" + std::to_string(big.campaign) + " needed=");
  ASSERT_LT(no_room, events.size()) << Joined(events);
  // The whole file is what it needs; what is free is less than that.
  EXPECT_NE(events[no_room].find(" needed=" + std::to_string(big.size) + " free="), std::string::npos)
      << events[no_room];
  EXPECT_EQ(Count(Joined(events), "msg=\"Loading progress\" MID=1 "), 0) << Joined(events);
  // Each small media once, after the big one's failure: it blocks none of
  // them.
  for (const MediaItem* m : {&s2, &s3, &s4}) {
    EXPECT_EQ(Count(Joined(events), DownloadedEvent(*m)), 1) << m->id;
  }
  ExpectInOrder(events, {StartedEvent(big), events[no_room], DownloadedEvent(s2), DownloadedEvent(s3),
                         DownloadedEvent(s4), SummaryEvent(3, 1, 0)});
  // Within two cycles: both came before the third cycle began.
  std::size_t third = 0;
  for (int cycles = 0; third < events.size(); ++third) {
    if (events[third].starts_with("level=DEBUG msg=\"Main running\" ") && ++cycles == 3) break;
  }
  EXPECT_LT(IndexOf(events, SummaryEvent(3, 1, 0)), third) << Joined(events);
  EXPECT_LT(IndexOf(events, "level=DEBUG msg=\"Mediaplan filled\""), third) << Joined(events);
  Stop(*agent);
}

// A small disk that the last plan's two media fill most of: the new plan's
// two media of the same size are filed, and room is made for them by
// removing the old plan's, which no plan in force names any more.
TEST_F(SmallDiskTest, NewPlansMediaDisplaceTheOldPlans) {
  constexpr std::size_t kDiskBytes = 40 << 20;
  constexpr std::size_t kMediaBytes = 14 << 20;
  std::mt19937_64 rng(37);
  const MediaItem old1 = AddMedia(1, "old1.mp4", RandomBytes(rng, kMediaBytes), ".mp4", "", "plain");
  const MediaItem old2 = AddMedia(2, "old2.mp4", RandomBytes(rng, kMediaBytes + 1), ".mp4", "", "plain");
  AddSlot(created_ + 60, {1});
  AddSlot(created_ + 120, {2});
  Publish();
  auto agent = StartOnSmallDisk(kDiskBytes);
  ASSERT_TRUE(agent->WaitForStdout(SummaryEvent(2, 0, 0).substr(12))) << agent->Stdout() << agent->Stderr();
  ExpectFiled({&old1, &old2});
  ASSERT_FALSE(HasFailure());
  NameWatch filed(Seen("files"));
  ASSERT_TRUE(filed.ok());

  // The plan service switches to a plan of two other media; the advert
  // list still carries the old ones.
  created_ += 1;
  plan_id_ = 43;
  slots_.clear();
  const MediaItem new3 = AddMedia(3, "new3.mp4", RandomBytes(rng, kMediaBytes + 2), ".mp4", "", "plain");
  const MediaItem new4 = AddMedia(4, "new4.mp4", RandomBytes(rng, kMediaBytes + 3), ".mp4", "", "plain");
  AddSlot(created_ + 60, {3, 4});
  Publish();
  for (const MediaItem* m : {&new3, &new4}) {
    ASSERT_TRUE(filed.WaitFor(m->FileName(), IN_MOVED_TO, seconds(180))) << m->id << "\n" << agent->Stdout();
  }
  ExpectFiled({&new3, &new4});
  const std::string out = Joined(Events(agent->Stdout()));
  for (const MediaItem* m : {&old1, &old2}) {
    EXPECT_EQ(Count(out, "level=INFO msg=\"Media removed for room\" path=" + dir_.Path("disk/files/" + m->FileName()) +
                             " size=" + std::to_string(m->size) + " needed="),
              1)
        << m->id << "\n" << out;
  }
  EXPECT_EQ(Count(out, "msg=\"Media removed for room\""), 2) << out;
  EXPECT_EQ(Count(out, "msg=\"No room for media\""), 0) << out;
  EXPECT_EQ(Count(out, "failed=1"), 0) << out;
  // Each new media was fetched once, and nothing of them stays staged.
  for (const MediaItem* m : {&new3, &new4}) EXPECT_EQ(Count(out, DownloadedEvent(*m)), 1) << m->id;
  EXPECT_EQ(ListDir(Seen("tmp")), std::vector<std::string>{});
  Stop(*agent);
}

TEST_F(AgentEndToEndTest, ErrorPageCountsAsFailedAndIsDownloadedAgainNextCycle) {
  std::mt19937_64 rng(11);
  AddMedia(1, "good.mp4", RandomBytes(rng, 64 * 1024), ".mp4");
  // Advertised before the server has it: the first answer is nginx's 404
  // page, a failure of the item that is neither written nor hashed.
  const std::string late = RandomBytes(rng, 200 * 1024 + 3);
  const MediaItem late_item = AddMedia(2, "late.mp4", late, ".mp4");
  ASSERT_EQ(::rename(dir_.Path("www/media/late.mp4").c_str(), dir_.Path("late.mp4").c_str()), 0);
  AddSlot(created_ + 60, {1, 2});
  Publish();
  const MediaItem good = media_[0];

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Mediaplan filled\"")) << agent->Stdout();
  ASSERT_TRUE(agent->WaitForStdout(SummaryEvent(1, 1, 0).substr(12))) << agent->Stdout();
  std::vector<std::string> events = Events(agent->Stdout());
  const std::string failed = "level=ERROR msg=\"Loading failed\" MID=2 CID=" + std::to_string(late_item.campaign) +
                             " URL=" + late_item.url + " error=\"get " + late_item.url + ": status 404\"";
  EXPECT_EQ(Count(Joined(events), failed), 1) << Joined(events);
  EXPECT_EQ(Count(Joined(events), "mismatch"), 0) << Joined(events);
  ExpectInOrder(events, {StartedEvent(late_item), SummaryEvent(1, 1, 0)});
  // The error page is not kept: neither staged nor filed.
  EXPECT_FALSE(Exists(StagingPath(late_item)));
  EXPECT_EQ(ListDir(dir_.Path("files")), std::vector<std::string>{good.FileName()});
  // The subplan lists both media, filed or not.
  EXPECT_EQ(ReadFile(dir_.Path("plans/" + SubplanName(slots_[0]))), SubplanContent(slots_[0]));

  // The server now has the file; a later cycle retries the item still
  // queued once its wait after the failure (ten seconds) is over, and
  // files it.
  ASSERT_EQ(::rename(dir_.Path("late.mp4").c_str(), dir_.Path("www/media/late.mp4").c_str()), 0);
  ASSERT_TRUE(agent->WaitForStdout(SummaryEvent(1, 0, 0).substr(12))) << agent->Stdout();
  events = Events(agent->Stdout());
  const std::vector<std::string> second =
      Slice(events, "level=DEBUG msg=\"Main running\" cicle=6 uptime=*", SummaryEvent(1, 0, 0));
  ExpectInOrder(second, {"level=DEBUG msg=\"No new mediaplan\"", StartedEvent(late_item),
                         DownloadedEvent(late_item), SummaryEvent(1, 0, 0)});
  EXPECT_EQ(Count(Joined(second), "msg=\"Loading started\""), 1) << Joined(second);
  EXPECT_EQ(ReadFile(dir_.Path("files/" + late_item.FileName())), late);
  Stop(*agent);
}

TEST_F(AgentEndToEndTest, StartupAndSecondCycleCleanTheDirectories) {
  const std::int64_t old_created = created_ - 1000;
  const std::string old1 = std::to_string(old_created) + "." + std::to_string(old_created + 60) + ".mediaplan";
  const std::string old2 = std::to_string(old_created) + "." + std::to_string(old_created + 120) + ".mediaplan";
  const std::string twin = "." + old1 + ".tmp";  // left by an interrupted publication
  for (const std::string& name : {old1, old2, twin, std::string("notes.txt")}) {
    WriteFile(dir_.Path("plans/" + name), "old\n");
  }
  WriteFile(dir_.Path("files/stale.mp4"), "stale");
  WriteFile(dir_.Path("files/fresh.mp4"), "fresh");
  const std::time_t month_ago = std::time(nullptr) - 31 * 24 * 3600;
  const timespec times[2] = {{month_ago, 0}, {month_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Path("files/stale.mp4").c_str(), times, 0), 0);

  std::mt19937_64 rng(13);
  AddMedia(1, "one.mp4", RandomBytes(rng, 10000), ".mp4");
  AddMedia(2, "two.mp4", RandomBytes(rng, 20000), ".mp4");
  AddSlot(created_ + 60, {1});
  AddSlot(created_ + 120, {2, 1});
  Publish();

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Main running\"")) << agent->Stdout();
  // Start-up removed only the media file older than 30 days.
  EXPECT_EQ(ListDir(dir_.Path("files")), (std::vector<std::string>{"fresh.mp4"}));
  const std::vector<std::string> start =
      Slice(Events(agent->Stdout()), "level=DEBUG msg=\"Media cleanup started\"", "level=DEBUG msg=\"Main running\"");
  EXPECT_EQ(Joined(start), Joined({"level=DEBUG msg=\"Media cleanup started\"",
                                   "level=DEBUG msg=\"Media cleanup finished\" skipped=1 removed=1 failed=0",
                                   "level=DEBUG msg=\"Main running\" cicle=5 uptime=*"}));

  ASSERT_TRUE(agent->WaitForStdout("msg=\"Have no media for load\"", seconds(90))) << agent->Stdout();
  const std::vector<std::string> second =
      Slice(Events(agent->Stdout()), "level=DEBUG msg=\"Main running\" cicle=6 uptime=*",
            "level=DEBUG msg=\"Have no media for load\"");
  // notes.txt sorts last and is removed while the newest plan is searched,
  // so the sweep fails to remove it again; the twin sorts first and goes.
  const std::vector<std::string> want = {
      "level=DEBUG msg=\"Main running\" cicle=6 uptime=*",
      "level=DEBUG msg=\"Mediaplans cleanup started\"",
      "level=DEBUG msg=Mediaplan lastTS=" + std::to_string(created_) + " newest=notes.txt oldest=" + twin,
      "level=ERROR msg=\"File deleting failed\" path=" + dir_.Path("plans/notes.txt") + " error=\"remove " +
          dir_.Path("plans/notes.txt") + ": no such file or directory\"",
      "level=DEBUG msg=\"Mediaplans cleanup finished\" skipped=2 removed=3 failed=1",
      "level=DEBUG msg=\"Media cleanup started\"",
      "level=DEBUG msg=\"Media cleanup finished\" skipped=3 removed=0 failed=0",
      "level=INFO msg=\"Mediaplan not changed\" ID=42 TS=" + Rfc3339Utc(created_),
      "level=DEBUG msg=\"No new mediaplan\"",
      "level=DEBUG msg=\"Have no media for load\"",
  };
  EXPECT_EQ(Joined(second), Joined(want));
  EXPECT_EQ(ListDir(dir_.Path("plans")), (std::vector<std::string>{SubplanName(slots_[0]), SubplanName(slots_[1])}));
  std::vector<std::string> files = {"fresh.mp4", media_[0].FileName(), media_[1].FileName()};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(ListDir(dir_.Path("files")), files);
  Stop(*agent);
}

// A changed plan gets through while a long download is under way: its
// subplan files are written before that download ends, whether the media
// server honours Range requests or not. The download is not lost: it goes
// on to its end.
class ChangedPlanTest : public AgentEndToEndTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ChangedPlanTest, NewPlansFilesAppearWhileMediaDownload) {
  std::mt19937_64 rng(23);
  // 32 s at 1 MiB/s: longer than three cycles.
  const std::string big = RandomBytes(rng, 32 * 1024 * 1024);
  const MediaItem slow = AddMedia(1, "big.mp4", big, ".mp4", "", GetParam());
  AddSlot(created_ + 60, {1});
  Publish();
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout(StartedEvent(slow).substr(12))) << agent->Stdout();
  // Each media file is looked at once it is in place: its pass's summary
  // says nothing of which media it was for (both passes load one).
  NameWatch filed(dir_.Path("files"));
  ASSERT_TRUE(filed.ok());

  // The plan service switches to a plan of one small media.
  created_ += 1;
  slots_.clear();
  const MediaItem small = AddMedia(2, "small.mp4", RandomBytes(rng, 1000), ".mp4");
  AddSlot(created_ + 60, {2});
  Publish();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Subplan moved\" path=" + dir_.Path("plans/" + SubplanName(slots_[0]))))
      << agent->Stdout();
  const std::string when_written = agent->Stdout();
  EXPECT_EQ(when_written.find(DownloadedEvent(slow).substr(12)), std::string::npos)
      << "the big download ended before the new plan's subplan file was written";
  EXPECT_EQ(ReadFile(dir_.Path("plans/" + SubplanName(slots_[0]))), SubplanContent(slots_[0]));

  // The download under way ends whole, then the new plan's media follows.
  for (const MediaItem* m : {&slow, &small}) {
    ASSERT_TRUE(filed.WaitFor(m->FileName(), IN_MOVED_TO, seconds(180))) << m->id << "\n" << agent->Stdout();
    EXPECT_EQ(Sha512OfFile(dir_.Path("files/" + m->FileName())), m->hash) << m->id;
  }
  ExpectInOrder(Events(agent->Stdout()), {DownloadedEvent(slow), StartedEvent(small)});
  Stop(*agent);
}

INSTANTIATE_TEST_SUITE_P(Servers, ChangedPlanTest, ::testing::Values("slow", "slow-whole"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "slow" ? std::string("RangesHonoured")
                                                                     : std::string("RangesIgnored");
                         });

// A stop during a long download ends it at once and keeps its staging file;
// so does a kill. After the restart the download goes on where it stopped:
// nginx answers the Range request with 206, and the file is filed whole.
TEST_F(AgentEndToEndTest, StoppedOrKilledDownloadResumesAfterARestart) {
  std::mt19937_64 rng(29);
  const std::string big = RandomBytes(rng, 12 * 1024 * 1024);
  const MediaItem slow = AddMedia(1, "big.mp4", big, ".mp4", "", "slow");
  AddSlot(created_ + 60, {1});
  Publish();
  const std::string staging_name = std::to_string(slow.campaign) + ".1";
  for (const int signo : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGKILL");
    NameWatch watch(tmpdir_);
    ASSERT_TRUE(watch.ok());
    auto agent = StartAgent();
    // The resume record goes into place before the first body byte; then
    // the body arrives. The second run goes on with the first one's file.
    if (signo == SIGTERM) {
      ASSERT_TRUE(watch.WaitFor(staging_name + ".resume", IN_MOVED_TO, seconds(180))) << agent->Stdout();
    } else {
      ASSERT_TRUE(agent->WaitForStdout(StartedEvent(slow).substr(12) + " from=")) << agent->Stdout();
    }
    ASSERT_TRUE(watch.WaitFor(staging_name, IN_MODIFY, seconds(180))) << agent->Stdout();
    agent->Signal(signo);
    if (signo == SIGTERM) {
      EXPECT_EQ(agent->Wait(), 0) << agent->Stdout();
      EXPECT_EQ(Events(agent->Stdout()).back(), "level=INFO msg=Stopped");
    } else {
      EXPECT_EQ(agent->Wait(), 128 + SIGKILL);
    }
    EXPECT_EQ(Count(agent->Stdout(), DownloadedEvent(slow).substr(12)), 0) << agent->Stdout();
    struct stat st {};
    ASSERT_EQ(::stat(StagingPath(slow).c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    EXPECT_LT(static_cast<std::size_t>(st.st_size), big.size());
  }

  const std::size_t logged = nginx_->AccessLog().size();
  struct stat st {};
  ASSERT_EQ(::stat(StagingPath(slow).c_str(), &st), 0);
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout(SummaryEvent(1, 0, 0).substr(12))) << agent->Stdout();
  EXPECT_NE(agent->Stdout().find(StartedEvent(slow).substr(12) + " from=" + std::to_string(st.st_size)),
            std::string::npos)
      << agent->Stdout();
  EXPECT_EQ(Sha512OfFile(dir_.Path("files/" + slow.FileName())), slow.hash);
  const std::vector<std::string> after = RequestsAfter(nginx_->AccessLog(logged + 3), logged);
  EXPECT_NE(std::find(after.begin(), after.end(), "206 /slow/big.mp4"), after.end()) << Joined(after);
  EXPECT_EQ(ListDir(tmpdir_), std::vector<std::string>{});
  Stop(*agent);
}

// A stop while a large staging file is hashed ends the hash within a piece:
// the agent exits with status 0, the staging file stays as it was (it is
// checked again after the next start), and nothing is reported of it. The
// file is sparse, 2 GiB of zeros that cost no disk, and hashing it takes
// seconds.
TEST_F(AgentEndToEndTest, StopDuringTheHashOfALargeStagingFile) {
  const MediaItem item = AddMedia(1, "clip.mp4", "the media itself", ".mp4");
  AddSlot(created_ + 60, {1});
  Publish();
  const off_t size = off_t{2} << 30;
  {
    const int fd = ::open(StagingPath(item).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"File already loaded\" MID=1")) << agent->Stdout();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Stdout();
  EXPECT_EQ(Events(agent->Stdout()).back(), "level=INFO msg=Stopped");
  EXPECT_EQ(Count(agent->Stdout(), "mismatch"), 0) << agent->Stdout();
  EXPECT_EQ(Count(agent->Stdout(), "Hashing failed"), 0) << agent->Stdout();
  struct stat st {};
  ASSERT_EQ(::stat(StagingPath(item).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
}

// Where a killed run was, told by its last event line.
std::string PhaseOf(const std::string& out) {
  const std::vector<std::string> events = Events(out);
  const std::string last = events.empty() ? "" : events.back();
  static const std::pair<const char*, const char*> kPhases[] = {
      {"msg=\"Loading started\"", "mid-transfer"},
      {"msg=\"Loading finished\" MID=", "hashing or filing a download"},
      {"msg=\"File already loaded\"", "hashing or filing a staged file"},
      {"msg=\"File already exists\"", "hashing a filed media file"},
      {"msg=\"Hashes loaded mismatch\"", "after rejecting a staged file"},
      {"msg=\"Media loading queued\"", "opening the first transfer"},
      {"msg=\"Loading finished\" loaded=", "writing subplans"},
      {"msg=\"Subplan", "writing subplans"},
      {"msg=\"Mediaplan filled\"", "pausing"},
      {"msg=\"Cicle finished\"", "pausing"},
  };
  for (const auto& [msg, phase] : kPhases) {
    if (last.find(msg) != std::string::npos) return phase;
  }
  return "start-up or plan requests";
}

// SIGKILL at random moments of a multi-file sync, then a restart, again and
// again: staging files survive and are reused, and nothing a reader of the
// media or plans directory can open under a final name is ever partial or
// wrong. AGENT_E2E_SEED repeats a run's sizes, contents and delays (the
// agent's own timing still varies); AGENT_CRASH_KILLS sets the number of
// kills.
class AgentCrashTest : public AgentEndToEndTest {
 protected:
  void SetUp() override {
    AgentEndToEndTest::SetUp();
    if (const char* s = std::getenv("AGENT_E2E_SEED")) seed_ = std::strtoull(s, nullptr, 10);
    std::cout << "crash test seed: " << seed_ << "\n";
    RecordProperty("seed", std::to_string(seed_));
    rng_.seed(seed_);
  }

  // Media of the given sizes, each in one slot, all of them in reverse order
  // in a third.
  void PublishPlan(const std::vector<std::size_t>& sizes_mib) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < sizes_mib.size(); ++i) {
      const std::uint64_t id = i + 1;
      // Not compressed: a download that a kill cut short goes on after the
      // restart where it stopped.
      AddMedia(id, "m" + std::to_string(id) + ".mp4", RandomBytes(rng_, sizes_mib[i] * 1024 * 1024 + i * 4099),
               ".mp4", "", "plain");
      ids.push_back(static_cast<std::int64_t>(id));
    }
    const auto half = static_cast<std::ptrdiff_t>(ids.size() / 2);
    AddSlot(created_ + 60, std::vector<std::int64_t>(ids.begin(), ids.begin() + half));
    AddSlot(created_ + 120, std::vector<std::int64_t>(ids.begin() + half, ids.end()));
    AddSlot(created_ + 180, std::vector<std::int64_t>(ids.rbegin(), ids.rend()));
    Publish();
  }

  // Between most runs the device also loses what it had: media files aged
  // out by the cleanup, or the staging directory emptied by a reboot. A
  // restart finds filed media without downloading them, so only lost ones
  // are downloaded and filed again, and that keeps later kills landing
  // mid-transfer and mid-publication rather than in an agent that has
  // nothing left to do.
  void LoseSomeState() {
    std::uniform_real_distribution<double> chance(0, 1);
    if (chance(rng_) < 0.8) {
      for (const MediaItem& m : media_) {
        if (chance(rng_) < 0.5) ::unlink(dir_.Path("files/" + m.FileName()).c_str());
      }
    }
    if (chance(rng_) < 0.25) {
      for (const std::string& path : StagingPaths()) ::unlink(path.c_str());
    }
  }

  // Starts the agent and kills it: in even runs at a moment spread evenly
  // over the sync, in odd runs shortly after the first download ends, aimed
  // at the hashing and filing that follow it. Returns where the run was.
  std::string KillOneRun(int run, milliseconds spread) {
    auto agent = StartAgent();
    EXPECT_TRUE(agent->WaitForStdout("msg=\"Starting agent\"")) << agent->Stderr();
    milliseconds delay;
    if (run % 2 == 0) {
      delay = milliseconds(std::uniform_int_distribution<std::int64_t>(0, spread.count())(rng_));
    } else {
      // With nothing to download, the pass summary ends the wait instead.
      EXPECT_TRUE(agent->WaitForStdout("msg=\"Loading finished\"", seconds(120))) << agent->Stdout();
      delay = milliseconds(std::uniform_int_distribution<std::int64_t>(0, 400)(rng_));
    }
    std::this_thread::sleep_for(delay);  // the kill moment itself, not a wait for an event
    agent->Signal(SIGKILL);
    // 137: the kill ended it, not an exit or a crash of its own.
    EXPECT_EQ(agent->Wait(), 128 + SIGKILL) << agent->Stdout() << agent->Stderr();
    return PhaseOf(agent->Stdout());
  }

  // AGENT_CRASH_KILLS sets how many runs are killed (default 30).
  static int KillCount() {
    const char* text = std::getenv("AGENT_CRASH_KILLS");
    const int kills = text != nullptr ? std::atoi(text) : 0;
    return kills > 0 ? kills : 30;
  }

  std::uint64_t seed_ = std::random_device()();
  std::mt19937_64 rng_;
};

TEST_F(AgentCrashTest, KillsAtRandomMomentsNeverLeaveAPartialOrWrongFile) {
#ifdef AGENT_E2E_SANITIZED
  PublishPlan({2, 3, 4, 6, 8, 10});
  const milliseconds spread(2500);
#else
  PublishPlan({4, 8, 12, 16, 20, 24, 28, 32});
  const milliseconds spread(4000);
#endif
  const int kills = KillCount();
  PublicationWatch watch({dir_.Path("files"), dir_.Path("plans")});
  ASSERT_TRUE(watch.ok());
  // Pairs of runs take turns staging on the media's own file system, where
  // files are published by renaming the staging file, and on another one
  // (when the machine has one), where they are copied by way of a twin.
  // Switching also strands the staging files of the other directory, as a
  // reboot that empties /tmp would.
  const std::string same_fs = tmpdir_;
  const testing::OtherFsDir other_fs;
  const auto staging_dir_of_run = [&](int run) {
    return (run / 2) % 2 == 1 && other_fs.ok() ? other_fs.path() : same_fs;
  };
  std::map<std::string, int> phases;
  int kills_leaving_twins = 0;
  int copy_route_kills = 0;
  for (int run = 0; run < kills && !HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed_));
    tmpdir_ = staging_dir_of_run(run);
    copy_route_kills += tmpdir_ == same_fs ? 0 : 1;
    if (run > 0) LoseSomeState();
    ++phases[KillOneRun(run, spread)];
    if (CheckStore(/*complete=*/false) > 0) ++kills_leaving_twins;
    // A kill rarely lands inside the few milliseconds of a copy; the watch
    // also sees a file written in place that a kill did not cut short.
    EXPECT_EQ(watch.InPlaceWrites(), std::vector<std::string>{});
  }
  ASSERT_FALSE(HasFailure());

  // Left alone, the agent finishes the job: a pass with nothing failed
  // means every queued media file is filed, and no staging file of its
  // own stays behind.
  tmpdir_ = staging_dir_of_run(kills);
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Mediaplan filled\"")) << agent->Stdout();
  // The pass's INFO line: nothing failed, nothing waits, nothing queued.
  ASSERT_TRUE(agent->WaitForStdout("waiting=0 queued=0")) << agent->Stdout();
  Stop(*agent);
  const int twins = CheckStore(/*complete=*/true);
  EXPECT_EQ(watch.InPlaceWrites(), std::vector<std::string>{});
  EXPECT_EQ(ListDir(tmpdir_), std::vector<std::string>{}) << "staging directory " << tmpdir_;
  std::cout << "kills: " << kills << " (" << copy_route_kills << " staging on another file system)";
  std::cout << "\nkills by phase:";
  for (const auto& [phase, n] : phases) std::cout << " [" << phase << "] " << n;
  std::cout << "\nfiles published by rename: " << watch.renamed()
            << "; kills that left a twin (mid-copy): " << kills_leaving_twins << "; twins left at the end: " << twins
            << "\n";
}

}  // namespace
}  // namespace agent
