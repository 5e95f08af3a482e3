// Cleanup runs over directories of 100 000 entries, warm cache, with the
// log threshold at INFO so that DEBUG events cost nothing.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "log/log.h"
#include "storage/storage.h"
#include "testing/temp_dir.h"

namespace agent::storage {
namespace {

constexpr int kEntries = 100'000;
constexpr int kNewestPlanFiles = 10;

// Processor time of this process split into user and kernel parts, so that
// the report shows how much of a run is system calls on the machine at hand.
struct CpuSplit {
  double user_ms = 0;
  double sys_ms = 0;
};

CpuSplit CpuNow() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return CpuSplit{ms(ru.ru_utime), ms(ru.ru_stime)};
}

void AddCpuCounters(benchmark::State& state, const CpuSplit& total) {
  const double n = static_cast<double>(state.iterations());
  state.counters["user_ms"] = total.user_ms / n;
  state.counters["sys_ms"] = total.sys_ms / n;
}

void Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  ::close(fd);
}

// Ten subplan files of the newest plan and 99 990 of older plans, ten
// entries per plan, named as the subplan writer names them.
void FillPlans(const agent::testing::TempDir& dir) {
  for (int i = 0; i < kNewestPlanFiles; ++i) {
    Touch(dir.Path("1700000000." + std::to_string(1700000000 + i * 60) + ".mediaplan"));
  }
  for (int i = 0; i < kEntries - kNewestPlanFiles; ++i) {
    const long plan = 1600000000L + i / 10;
    Touch(dir.Path(std::to_string(plan) + "." + std::to_string(plan + (i % 10) * 60) +
                   ".mediaplan"));
  }
}

void BM_CleanupMediaplans(benchmark::State& state) {
  log::SetThreshold(log::Level::kInfo);
  agent::testing::TempDir dir;
  CpuSplit total;
  for (auto _ : state) {
    state.PauseTiming();
    FillPlans(dir);
    const CpuSplit before = CpuNow();
    state.ResumeTiming();
    if (!CleanupMediaplans(dir.path()).ok()) state.SkipWithError("listing failed");
    const CpuSplit after = CpuNow();
    total.user_ms += after.user_ms - before.user_ms;
    total.sys_ms += after.sys_ms - before.sys_ms;
  }
  state.counters["entries"] = kEntries;
  AddCpuCounters(state, total);
}
BENCHMARK(BM_CleanupMediaplans)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CleanupMediaFresh(benchmark::State& state) {
  log::SetThreshold(log::Level::kInfo);
  agent::testing::TempDir dir;
  const std::string hash(128, 'a');
  for (int i = 0; i < kEntries; ++i) {
    std::string name = std::to_string(1000000 + i);
    Touch(dir.Path(name + hash.substr(name.size()) + ".jpg"));
  }
  const CpuSplit before = CpuNow();
  for (auto _ : state) {
    if (!CleanupMedia(dir.path(), RealClock()).ok()) state.SkipWithError("listing failed");
  }
  const CpuSplit after = CpuNow();
  state.counters["entries"] = kEntries;
  AddCpuCounters(state, {after.user_ms - before.user_ms, after.sys_ms - before.sys_ms});
}
BENCHMARK(BM_CleanupMediaFresh)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent::storage

BENCHMARK_MAIN();
