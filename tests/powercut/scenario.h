#pragma once

// One scenario of the power-cut test: the media and plans that a loopback
// plan service (nginx serving static documents) offers, and the data
// directories the agent starts from.
//
// Plan A (six slots), then plan B (eight slots, one of them listing no
// known advert), over five media:
// - m1: small; left complete in the staging directory by an earlier run,
//   so it is verified and filed without a download;
// - m2: filed already, so it is only verified (and its time refreshed);
// - m3: the largest, broken off a third of the way by an earlier run, which
//   left its staging file and resume record: the rest is asked for with a
//   Range request and appended in many writes, then filed;
// - m4: a partial staging file of an earlier run without a record,
//   rejected by its hash in the first cycle and downloaded again later;
// - m5: only in plan B, downloaded once B is adopted, large enough for a
//   resume record made durable before its body.
// Media are served uncompressed (nginx's /plain/), as media servers do.
// The plans directory starts with the subplan files of an older plan O
// (removed by the second cycle's cleanup), the media directory with a
// media file 31 days old (removed by the start-up cleanup), and the data
// directory is missing (created at start-up).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace agent::powercut {

struct Media {
  std::uint64_t id = 0;
  std::int64_t campaign = 0;
  std::string url;
  std::string content;
  std::string hash;
  std::string ext;
  std::string FileName() const { return hash + ext; }
};

struct Slot {
  std::int64_t start = 0;
  std::vector<std::int64_t> ids;
};

struct Plan {
  std::string name;  // "O", "A" or "B": the folder its documents are served from
  std::uint64_t id = 0;
  std::int64_t created = 0;
  std::vector<Slot> slots;
};

class Scenario {
 public:
  // work: a directory of its own; www: nginx's root, where the scenario
  // serves its documents under s<index>/; port: nginx's. large: media of a
  // few MiB instead of a few hundred KiB to one and a half.
  Scenario(int index, std::uint64_t seed, bool large, std::string work, std::string www, int port);

  // Writes the media, the documents of plans A and B, the live documents
  // (plan A) and the starting data directories.
  Status Prepare();
  // Makes plan's documents the live ones, in one step each.
  Status ServeLive(const Plan& plan) const;

  int index() const { return index_; }
  std::uint64_t seed() const { return seed_; }
  const std::string& work() const { return work_; }
  // The data directories' parent: plans/, files/, tmp/ (staging), data/.
  std::string root() const { return work_ + "/root"; }
  const Plan& old_plan() const { return plans_[0]; }
  const Plan& plan_a() const { return plans_[1]; }
  const Plan& plan_b() const { return plans_[2]; }
  const std::vector<Media>& media() const { return media_; }

  // The api value for plan's own documents, or for the live ones.
  std::string Api(const std::string& folder) const;
  // Writes an agent configuration for the data directories below root and
  // the plan service at api, and returns its path.
  std::string WriteConfig(const std::string& path, const std::string& root, const std::string& api) const;

  // The subplan files plan gives: file name -> content.
  std::map<std::string, std::string> Subplans(const Plan& plan) const;
  // Those of every plan the service gives or gave.
  std::map<std::string, std::string> AllSubplans() const;
  // The media files plan needs, by file name -> content.
  std::map<std::string, std::string> MediaFiles(const Plan& plan) const;
  // What is missing or wrong below root for plan to be complete: each media
  // file it needs and each subplan file it gives, whole. One line each.
  std::vector<std::string> Incomplete(const std::string& root, const Plan& plan) const;

 private:
  std::string PlanDocument(const Plan& plan) const;
  std::string AdvertsDocument() const;
  const Media& MediaById(std::uint64_t id) const;

  int index_;
  std::uint64_t seed_;
  bool large_;
  std::string work_;
  std::string www_;
  int port_;
  std::vector<Media> media_;
  std::vector<Plan> plans_;
};

}  // namespace agent::powercut
