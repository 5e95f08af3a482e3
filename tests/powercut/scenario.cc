/*
 * Builds one power-cut scenario from a seed: five media with random content and SHA-512 hashes, an
 * older plan O, and plans A and B. It then writes the served documents under www_ and the starting
 * data directories under root(). All content is drawn from one generator seeded in the
 * constructor, which must run before Prepare. Prepare must run before any agent run, and ServeLive
 * can later switch the live documents. Subplans, MediaFiles and Incomplete derive the expected
 * result on disk from the same media and plans, so checks compare against exactly what was served.
 */
#include "scenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

#include "client/loader/resume_record.h"
#include "testing/random_bytes.h"
#include "testing/sha512.h"
#include "testing/temp_dir.h"

namespace agent::powercut {
namespace {

using testing::RandomBytes;

constexpr std::size_t kKiB = 1024;

// Both ends are inclusive: Between(rng, 2, 8) may return 2 or 8.
std::size_t Between(std::mt19937_64& rng, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

// Writes content to path by way of a file beside it, so that a server
// reading path meets the old or the new content, whole.
Status Publish(const std::string& path, const std::string& content) {
  // The rename replaces path in one step, so a reader meets the old or the new content, never a
  // mix; a failed rename leaves path.next behind and path unchanged.
  const std::string next = path + ".next";
  testing::WriteFile(next, content);
  if (::rename(next.c_str(), path.c_str()) != 0) return SystemError("rename", path, errno);
  return Ok();
}

// chmod sets the exact mode, which mkdir alone would reduce by the umask; mkdir fails on an
// existing directory, so callers need fresh paths.
Status MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return SystemError("mkdir", path, errno);
  if (::chmod(path.c_str(), mode) != 0) return SystemError("chmod", path, errno);
  return Ok();
}

}  // namespace

Scenario::Scenario(int index, std::uint64_t seed, bool large, std::string work, std::string www, int port)
    : index_(index), seed_(seed), large_(large), work_(std::move(work)), www_(std::move(www)), port_(port) {
  // Draws follow the loop order (a size, then the content, per media), so reordering shapes
  // changes every later media for the same seed.
  std::mt19937_64 rng(seed);
  // Media as media servers send them, not compressed, so that a download
  // may go on after it broke off.
  const std::string base = "https://localhost:" + std::to_string(port_) + "/plain/s" + std::to_string(index_) + "/";
  // served is the file name on the server, url_suffix is appended after it, and ext is the
  // extension expected on the filed name; sizes are in bytes, and the large_ pair is used when
  // large_ is set.
  struct Shape {
    const char* served;
    const char* url_suffix;
    const char* ext;
    std::size_t low;
    std::size_t high;
    std::size_t large_low;
    std::size_t large_high;
  };
  const Shape shapes[] = {
      {"m1.mp4", "", ".mp4", 2 * kKiB, 8 * kKiB, 2 * kKiB, 8 * kKiB},
      {"m2.mp4", "", ".mp4", 16 * kKiB, 64 * kKiB, 64 * kKiB, 256 * kKiB},
      {"m3", "", "", 1024 * kKiB, 1536 * kKiB, 3072 * kKiB, 5120 * kKiB},
      // The query is not removed before the extension is taken.
      {"m4.bin", "?v=1.2", ".2", 100 * kKiB, 300 * kKiB, 400 * kKiB, 800 * kKiB},
      // Large enough for a resume record, in place before its body.
      {"m5.mp4", "", ".mp4", 1100 * kKiB, 1400 * kKiB, 2048 * kKiB, 3072 * kKiB},
  };
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    const Shape& shape = shapes[i];
    Media m;
    // An id is the position plus one, which MediaById relies on.
    m.id = i + 1;
    // For example, i = 2 gives campaign 7026.
    m.campaign = 7000 + static_cast<std::int64_t>(i) * 13;
    m.url = base + shape.served + shape.url_suffix;
    m.content = RandomBytes(rng, large_ ? Between(rng, shape.large_low, shape.large_high)
                                        : Between(rng, shape.low, shape.high));
    m.hash = testing::Sha512Hex(m.content);
    m.ext = shape.ext;
    media_.push_back(std::move(m));
  }
  // Scenario 3 gets 1'700'030'000, so scenarios do not share creation times.
  const std::int64_t created = 1'700'000'000 + static_cast<std::int64_t>(index_) * 10'000;
  // Plan O (id 41) was created 1000 s before A and lists media 1 and 2, then 2.
  plans_.push_back(Plan{"O", 41, created - 1000, {{created - 940, {1, 2}}, {created - 880, {2}}}});
  // Many slots, so that many subplan files are written, replaced and
  // removed; each lists a few of the plan's media, some more than once.
  const auto slots = [&](std::int64_t plan_created, const std::vector<std::int64_t>& ids, std::size_t count) {
    std::vector<Slot> list;
    for (std::size_t k = 0; k < count; ++k) {
      // Slot k starts 60 × (k + 1) seconds after the plan's creation, so the first starts at +60.
      Slot slot{plan_created + 60 * static_cast<std::int64_t>(k + 1), {}};
      // Slot k lists k % 3 + 1 ids, taken at indices (k + 2j) mod size; with A's {1, 2, 3, 4} and
      // k = 2, the indices are 2, 0, 2, giving 3, 1, 3.
      for (std::size_t j = 0; j <= k % 3; ++j) slot.ids.push_back(ids[(k + j * 2) % ids.size()]);
      list.push_back(slot);
    }
    return list;
  };
  plans_.push_back(Plan{"A", 42, created, slots(created, {1, 2, 3, 4}, 6)});
  // B draws from media 2 to 5, so media 5 is needed only once B is live.
  plans_.push_back(Plan{"B", 43, created + 100, slots(created + 100, {2, 3, 4, 5}, 7)});
  // 99: an ID no advert carries, which gives an empty file.
  plans_.back().slots.push_back(Slot{created + 100 + 60 * 8, {99}});
}

// at() throws for an id of 0 or above the count, so callers filter ids first.
const Media& Scenario::MediaById(std::uint64_t id) const { return media_.at(id - 1); }

// One slot at 60 with ids {1, 2} becomes {"start": 60, "entries": [1, 2]} inside the outer entries
// array.
std::string Scenario::PlanDocument(const Plan& plan) const {
  std::string doc = "{\"ID\": " + std::to_string(plan.id) +
                    ", \"CreatedAt\": \"2024-05-17T09:30:15Z\", \"UpdatedAt\": \"2024-05-17T09:30:15Z\", "
                    "\"DeletedAt\": null, \"created\": " +
                    std::to_string(plan.created) + ", \"entries\": [";
  for (std::size_t i = 0; i < plan.slots.size(); ++i) {
    doc += std::string(i ? ", " : "") + "{\"start\": " + std::to_string(plan.slots[i].start) + ", \"entries\": [";
    for (std::size_t j = 0; j < plan.slots[i].ids.size(); ++j) {
      doc += std::string(j ? ", " : "") + std::to_string(plan.slots[i].ids[j]);
    }
    doc += "]}";
  }
  return doc + "]}\n";
}

// Each advert carries its hash and URL at the top level; the nested media object has a null hash
// and an empty URL.
std::string Scenario::AdvertsDocument() const {
  std::string doc = "{\"adverts\": [";
  for (std::size_t i = 0; i < media_.size(); ++i) {
    const Media& m = media_[i];
    doc += std::string(i ? ", " : "") + "{\"ID\": " + std::to_string(m.id) +
           ", \"CreatedAt\": \"2024-05-17T09:30:15Z\", \"DeletedAt\": null, \"campaign\": " +
           std::to_string(m.campaign) + ", \"media\": {\"ID\": " + std::to_string(m.id) +
           ", \"name\": \"clip\", \"hash\": null, \"url\": \"\"}, \"hash\": \"" + m.hash + "\", \"url\": \"" + m.url +
           "\"}";
  }
  return doc + "]}\n";
}

std::string Scenario::Api(const std::string& folder) const {
  return "127.0.0.1:" + std::to_string(port_) + "/s" + std::to_string(index_) + "/" + folder;
}

// Each document is replaced whole, but not both at once: between the two steps a reader meets the
// new adverts with the old plan.
Status Scenario::ServeLive(const Plan& plan) const {
  const std::string live = www_ + "/s" + std::to_string(index_) + "/live";
  if (Status s = Publish(live + "/adverts", AdvertsDocument()); !s) return s;
  return Publish(live + "/mediaplan", PlanDocument(plan));
}

Status Scenario::Prepare() {
  const std::string served = www_ + "/s" + std::to_string(index_);
  // MakeDir fails on existing directories, so each index needs a fresh www_ subtree.
  for (const std::string& dir : {served, served + "/media", served + "/A", served + "/B", served + "/live"}) {
    if (Status s = MakeDir(dir, 0755); !s) return s;
  }
  const std::string plain = www_ + "/plain/s" + std::to_string(index_);
  // Shared by the scenarios of one run.
  if (::mkdir((www_ + "/plain").c_str(), 0755) != 0 && errno != EEXIST) return SystemError("mkdir", www_ + "/plain", errno);
  if (Status s = MakeDir(plain, 0755); !s) return s;
  for (const Media& m : media_) {
    // The name on disk drops the query: "m4.bin?v=1.2" is served as m4.bin.
    const std::string name = m.url.substr(m.url.rfind('/') + 1);
    testing::WriteFile(plain + "/" + name.substr(0, name.find('?')), m.content);
  }
  // Plan O has no folder of its own; it exists only as files left in the plans directory.
  for (const Plan* plan : {&plan_a(), &plan_b()}) {
    testing::WriteFile(served + "/" + plan->name + "/mediaplan", PlanDocument(*plan));
    testing::WriteFile(served + "/" + plan->name + "/adverts", AdvertsDocument());
  }
  // The live documents start as plan A's.
  if (Status s = ServeLive(plan_a()); !s) return s;

  // The data directories as an earlier run left them.
  for (const auto& [dir, mode] : std::vector<std::pair<std::string, mode_t>>{
           {root(), 0755}, {root() + "/plans", 0755}, {root() + "/files", 0755}, {root() + "/tmp", 0700}}) {
    if (Status s = MakeDir(dir, mode); !s) return s;
  }
  for (const auto& [name, content] : Subplans(old_plan())) testing::WriteFile(root() + "/plans/" + name, content);
  // m2 is already filed under its hash and extension.
  testing::WriteFile(root() + "/files/" + media_[1].FileName(), media_[1].content);
  const std::string stale = root() + "/files/stale.mp4";
  testing::WriteFile(stale, "aged out");
  // Both the access and modification times are set 31 days back.
  const timespec month_ago{std::time(nullptr) - 31 * 24 * 3600, 0};
  const timespec times[2] = {month_ago, month_ago};
  if (::utimensat(AT_FDCWD, stale.c_str(), times, 0) != 0) return SystemError("touch", stale, errno);
  // A staging name is campaign.id; for example, m1 is 7000.1.
  const auto staging = [&](const Media& m) {
    return root() + "/tmp/" + std::to_string(m.campaign) + "." + std::to_string(m.id);
  };
  // m1 is complete in staging; m4 gets only its first half and no resume record.
  testing::WriteFile(staging(media_[0]), media_[0].content);
  testing::WriteFile(staging(media_[3]), media_[3].content.substr(0, media_[3].content.size() / 2));
  // m3 broke off a third of the way in an earlier run, which left its
  // resume record: nginx's validator of the served file (its modification
  // time and size in hexadecimal) and the whole size.
  const Media& m3 = media_[2];
  struct stat served_st {};
  const std::string served_m3 = plain + "/" + m3.url.substr(m3.url.rfind('/') + 1);
  if (::stat(served_m3.c_str(), &served_st) != 0) return SystemError("stat", served_m3, errno);
  // The validator is built from the served m3 written above, so it matches what nginx reports. For
  // example, mtime 0x6553f100 and size 0x123456 give "6553f100-123456" in quotes.
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(served_st.st_mtim.tv_sec),
                static_cast<unsigned long long>(served_st.st_size));
  // Only the first third is staged, matching the whole size recorded alongside it.
  testing::WriteFile(staging(m3), m3.content.substr(0, m3.content.size() / 3));
  if (Status s = WriteResumeRecord(staging(m3),
                                   ResumeRecord{m3.hash, ResumeRecord::Validator::kEtag, etag, m3.content.size()});
      !s) {
    return s;
  }
  return Ok();
}

std::string Scenario::WriteConfig(const std::string& path, const std::string& root, const std::string& api) const {
  // datapath points at root/data, which Prepare does not create.
  testing::WriteFile(path, "[global]\ntype = powercut\nloglevel = debug\ndatapath = " + root + "/data\napi = " + api +
                               "\n[media]\nplans = " + root + "/plans\nfiles = " + root + "/files\n");
  return path;
}

std::map<std::string, std::string> Scenario::Subplans(const Plan& plan) const {
  std::map<std::string, std::string> files;
  for (const Slot& slot : plan.slots) {
    std::string content;
    for (const std::int64_t id : slot.ids) {
      // Ids outside 1 to the media count, such as 99, are skipped, so that slot yields a file with
      // empty content.
      if (id < 1 || static_cast<std::size_t>(id) > media_.size()) continue;
      const Media& m = MediaById(static_cast<std::uint64_t>(id));
      content += std::to_string(id) + " " + std::to_string(m.campaign) + " " + m.url + " " + m.hash + "\n";
    }
    // For example, created 1700000000 and start 1700000060 give "1700000000.1700000060.mediaplan".
    files[std::to_string(plan.created) + "." + std::to_string(slot.start) + ".mediaplan"] = content;
  }
  return files;
}

std::map<std::string, std::string> Scenario::AllSubplans() const {
  std::map<std::string, std::string> files;
  // On a duplicate name, merge keeps the entry already present.
  for (const Plan& plan : plans_) files.merge(Subplans(plan));
  return files;
}

std::map<std::string, std::string> Scenario::MediaFiles(const Plan& plan) const {
  std::map<std::string, std::string> files;
  for (const Slot& slot : plan.slots) {
    for (const std::int64_t id : slot.ids) {
      if (id < 1 || static_cast<std::size_t>(id) > media_.size()) continue;
      const Media& m = MediaById(static_cast<std::uint64_t>(id));
      // Keying by file name collapses a media listed in several slots into one entry.
      files[m.FileName()] = m.content;
    }
  }
  return files;
}

std::vector<std::string> Scenario::Incomplete(const std::string& root, const Plan& plan) const {
  std::vector<std::string> missing;
  const auto check = [&](const std::string& path, const std::string& content) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      missing.push_back(path + ": missing");
    } else if (static_cast<std::size_t>(st.st_size) != content.size() || testing::ReadFile(path) != content) {
      missing.push_back(path + ": not the expected content");
    }
  };
  for (const auto& [name, content] : MediaFiles(plan)) check(root + "/files/" + name, content);
  for (const auto& [name, content] : Subplans(plan)) check(root + "/plans/" + name, content);
  return missing;
}

}  // namespace agent::powercut
