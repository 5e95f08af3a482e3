// The subplan files of a plan of many slots, written by MediaplanFill, timed
// against a floor measured beside it in the same run: plain code that writes
// the same files to staging files, makes them durable with one syncfs,
// renames them into the plans directory and flushes it once. Staging and
// plans directories lie on one file system (a scratch directory under
// TMPDIR, or /tmp).
//
//   subplan_fill_benchmark [--files N] [--runs N] [--quick]
//
// Each run times both, taking turns at going first, in fresh directories,
// each after a flush of the file system that is not timed;
// the medians, their ratio and the median of the runs' ratios close the
// report (bar: at most 1.5). --quick
// (the CTest check) writes 200 files once and checks what was written; its
// figures mean nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/write_all.h"
#include "client/subplans/subplan_writer.h"
#include "log/log.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdsPerSlot = 4;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "subplan_fill_benchmark: %s\n", what.c_str());
  std::exit(1);
}

// A plan of `files` slots, each listing kIdsPerSlot of eight adverts with
// real-looking URLs and 128-character hashes: some 800 bytes per file.
PlanState MakePlan(int files, std::int64_t created) {
  PlanState state;
  state.mediaplan.created = model::Timestamp::LocalFromUnix(created);
  for (int id = 1; id <= 8; ++id) {
    model::Advert ad;
    ad.id = static_cast<std::uint64_t>(id);
    ad.campaign = 4000 + id;
    ad.url = "https://cdn.example.com/media/campaign-" + std::to_string(ad.campaign) + "/clip-" +
             std::to_string(id) + ".mp4";
    ad.hash = std::string(128, static_cast<char>('a' + id % 6));
    state.adverts.adverts.push_back(ad);
  }
  for (int i = 0; i < files; ++i) {
    model::Entry entry;
    entry.start = model::Timestamp::LocalFromUnix(created + 60 * (i + 1));
    for (int k = 0; k < kIdsPerSlot; ++k) entry.entries.push_back(1 + (i + k) % 8);
    state.mediaplan.entries.push_back(entry);
  }
  return state;
}

// The subplan file of one entry, as the agent writes it.
std::string Content(const PlanState& state, const model::Entry& entry) {
  std::string text;
  for (const std::int64_t id : entry.entries) {
    for (const model::Advert& ad : state.adverts.adverts) {
      if (static_cast<std::int64_t>(ad.id) != id) continue;
      text += std::to_string(id) + " " + std::to_string(ad.campaign) + " " + ad.url + " " + ad.hash + "\n";
    }
  }
  return text;
}

// The floor: the same files, written and published as plainly as durable
// publication allows. Contents are made before the clock starts.
double Floor(const PlanState& state, const std::vector<std::string>& contents, const std::string& staging,
             const std::string& plans) {
  const auto begin = Clock::now();
  std::vector<std::string> names;
  names.reserve(contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    names.push_back(std::to_string(state.mediaplan.created.Unix()) + "." +
                    std::to_string(state.mediaplan.entries[i].start.Unix()));
    const std::string path = staging + "/" + names.back();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !WriteAll(fd, contents[i], path).ok()) Die("floor: cannot write " + path);
    ::close(fd);
  }
  const int dir = ::open(plans.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::syncfs(dir) != 0) Die("floor: syncfs failed");
  for (const std::string& name : names) {
    if (::rename((staging + "/" + name).c_str(), (plans + "/" + name + ".mediaplan").c_str()) != 0) {
      Die("floor: rename failed");
    }
  }
  if (::fsync(dir) != 0) Die("floor: directory flush failed");
  ::close(dir);
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

double Agent(const PlanState& state, const std::string& staging, const std::string& plans) {
  const auto begin = Clock::now();
  const Status filled = MediaplanFill(state, plans, staging);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (!filled.ok()) Die("MediaplanFill: " + filled.error().message());
  return seconds;
}

// The plans directory holds exactly one file per entry, each as it should
// read, and the staging directory nothing.
void Check(const PlanState& state, const std::string& staging, const std::string& plans) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(plans)) {
    (void)entry;
    ++count;
  }
  if (count != state.mediaplan.entries.size()) Die("wrong number of subplan files: " + std::to_string(count));
  for (const model::Entry& entry : state.mediaplan.entries) {
    const std::string path = plans + "/" + std::to_string(state.mediaplan.created.Unix()) + "." +
                             std::to_string(entry.start.Unix()) + ".mediaplan";
    if (testing::ReadFile(path) != Content(state, entry)) Die("wrong content in " + path);
  }
  if (!std::filesystem::is_empty(staging)) Die("staging files left in " + staging);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Main(int argc, char** argv) {
  int files = 10'000;
  int runs = 8;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if ((arg == "--files" || arg == "--runs") && i + 1 < argc) {
      (arg == "--files" ? files : runs) = std::atoi(argv[++i]);
    } else {
      Die("usage: subplan_fill_benchmark [--files N] [--runs N] [--quick]");
    }
  }
  if (quick) {
    files = 200;
    runs = 1;
  }
  if (files <= 0 || runs <= 0) Die("--files and --runs take a positive number");
  // DEBUG events cost nothing, as at the usual info level.
  log::SetThreshold(log::Level::kInfo);

  testing::TempDir dir;
  std::printf("subplan files per run: %d, runs: %d, directories under %s\n", files, runs, dir.path().c_str());
  std::vector<double> agent_times;
  std::vector<double> floor_times;
  for (int run = 0; run < runs; ++run) {
    // A new plan each time, into empty directories, as a changed plan is.
    const PlanState agent_plan = MakePlan(files, 1'700'000'000 + 2 * run);
    const PlanState floor_plan = MakePlan(files, 1'700'000'001 + 2 * run);
    std::vector<std::string> contents;
    for (const model::Entry& entry : floor_plan.mediaplan.entries) contents.push_back(Content(floor_plan, entry));
    const std::string base = dir.Path("run" + std::to_string(run));
    for (const char* sub : {"", "/agent-staging", "/agent-plans", "/floor-staging", "/floor-plans"}) {
      std::filesystem::create_directories(base + sub);
    }
    double agent = 0;
    double floor = 0;
    // Each starts on a file system with nothing else to flush, so the one
    // going first does not pay for what others wrote before.
    const auto settle = [&] {
      const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::syncfs(fd) != 0) Die("syncfs " + base + " failed");
      ::close(fd);
    };
    const auto run_agent = [&] {
      settle();
      agent = Agent(agent_plan, base + "/agent-staging", base + "/agent-plans");
    };
    const auto run_floor = [&] {
      settle();
      floor = Floor(floor_plan, contents, base + "/floor-staging", base + "/floor-plans");
    };
    if (run % 2 == 0) {
      run_agent();
      run_floor();
    } else {
      run_floor();
      run_agent();
    }
    Check(agent_plan, base + "/agent-staging", base + "/agent-plans");
    agent_times.push_back(agent);
    floor_times.push_back(floor);
    std::printf("run %d: MediaplanFill %.3f s, floor %.3f s, ratio %.2f\n", run + 1, agent, floor, agent / floor);
    std::fflush(stdout);
    std::filesystem::remove_all(base);
  }
  const double agent = Median(agent_times);
  const double floor = Median(floor_times);
  // The ratio of each run pairs two measurements taken a moment apart, so
  // the load of a shared machine weighs on both alike.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < agent_times.size(); ++i) ratios.push_back(agent_times[i] / floor_times[i]);
  std::printf("median: MediaplanFill %.3f s, floor %.3f s, ratio of medians %.2f, median ratio %.2f"
              " (bar: at most 1.5)%s\n",
              agent, floor, agent / floor, Median(ratios), quick ? " [quick mode: figures mean nothing]" : "");
  return 0;
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) { return agent::Main(argc, argv); }
