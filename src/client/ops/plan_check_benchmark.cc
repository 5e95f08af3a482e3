// The once-a-minute check of the plan in force against the disk, for a
// plan of many slots: building the plan's media list (PlanMediaOf, once
// per plan) and looking each distinct media file up (FindMissingMedia, one
// fstatat each, every minute). Two plans: every slot naming a media file of
// its own, and every slot naming the same one.
//
//   plan_check_benchmark [--slots N] [--runs N] [--quick]
//
// The media files exist (empty) in a scratch directory under TMPDIR, or
// /tmp, so each lookup finds its file as on a healthy device. Medians of
// the runs are reported. --quick (the CTest check) uses 2 000 slots, one
// run, and checks that nothing is reported missing and that a removed file
// is; its figures mean nothing.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "client/ops/plan_health.h"
#include "client/ops/plan_media.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "plan_check_benchmark: %s\n", what.c_str());
  std::exit(1);
}

std::string HashOf(int i) {
  char head[32];
  std::snprintf(head, sizeof head, "%016x", static_cast<unsigned>(i));
  return std::string(head) + std::string(112, 'e');
}

PlanState MakePlan(int slots, bool distinct) {
  PlanState state;
  state.mediaplan.id = 1;
  state.mediaplan.created = model::Timestamp::LocalFromUnix(1'700'000'000);
  const int media = distinct ? slots : 1;
  for (int i = 0; i < media; ++i) {
    model::Advert ad;
    ad.id = static_cast<std::uint64_t>(i + 1);
    ad.campaign = 4000 + i % 50;
    ad.url = "https://cdn.example.com/media/clip-" + std::to_string(i) + ".mp4";
    ad.hash = HashOf(i);
    state.adverts.adverts.push_back(std::move(ad));
  }
  for (int i = 0; i < slots; ++i) {
    model::Entry entry;
    entry.start = model::Timestamp::LocalFromUnix(1'700'000'000 + 60LL * i);
    entry.entries.push_back(distinct ? i + 1 : 1);
    state.mediaplan.entries.push_back(std::move(entry));
  }
  return state;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MillisSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

void Run(int slots, int runs, bool distinct, bool quick) {
  testing::TempDir dir;
  const PlanState state = MakePlan(slots, distinct);
  PlanMedia plan = PlanMediaOf(state);
  for (const PlanMediaItem& item : plan.media) {
    const UniqueFd fd(::open(dir.Path(item.name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) Die("create " + item.name + ": " + std::strerror(errno));
  }
  const UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) Die("open " + dir.path());
  std::vector<double> build;
  std::vector<double> check;
  for (int r = 0; r < runs; ++r) {
    auto start = SteadyClock::now();
    plan = PlanMediaOf(state);
    build.push_back(MillisSince(start));
    start = SteadyClock::now();
    const std::vector<MissingMedia> missing = FindMissingMedia(dir_fd.get(), plan.media);
    check.push_back(MillisSince(start));
    if (!missing.empty()) Die("a filed media file was reported missing");
  }
  if (quick) {
    ::unlinkat(dir_fd.get(), plan.media.back().name.c_str(), 0);
    const std::vector<MissingMedia> missing = FindMissingMedia(dir_fd.get(), plan.media);
    if (missing.size() != 1 || missing[0].index != plan.media.size() - 1) Die("a removed file was not reported");
  }
  std::printf("%-28s slots=%d media=%zu  build: %.2f ms  check: %.2f ms (%.3f us per media file)\n",
              distinct ? "a media file per slot" : "one media file in every slot", slots, plan.media.size(),
              Median(build), Median(check), Median(check) * 1000.0 / static_cast<double>(plan.media.size()));
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  int slots = 100'000;
  int runs = 7;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if (arg == "--slots" && i + 1 < argc) {
      slots = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      agent::Die("usage: plan_check_benchmark [--slots N] [--runs N] [--quick]");
    }
  }
  if (quick) {
    slots = 2'000;
    runs = 1;
  }
  if (slots < 1 || runs < 1) agent::Die("--slots and --runs take positive numbers");
  agent::Run(slots, runs, true, quick);
  agent::Run(slots, runs, false, quick);
  return 0;
}
