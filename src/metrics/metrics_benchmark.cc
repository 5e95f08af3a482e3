// What the metrics file costs the main cycle at the end of each cycle:
// formatting the figures, and replacing the file (temporary file, write,
// chmod, rename) in a scratch directory on the build machine's disk.

#include <benchmark/benchmark.h>

#include "metrics/exposition.h"
#include "metrics/metrics_file.h"
#include "testing/temp_dir.h"

namespace agent::metrics {
namespace {

Figures Sample() {
  Figures f;
  f.version = "1.0.2";
  f.start_time_nanos = 1'715'938'215'047'113'000;
  f.last_plan_success_nanos = 1'715'941'805'200'000'000;
  f.last_new_plan_nanos = 1'715'938'216'100'000'000;
  f.plan_requests_unchanged = 356;
  f.plan_id = 42;
  f.plan_created_unix = 1'715'938'200;
  f.media_loaded = 12;
  f.downloaded_bytes = 734'003'200;
  f.media_files = 15;
  f.media_bytes = 690'061'312;
  f.cycles = 359;
  f.last_cycle_nanos = 4'113'000;
  return f;
}

void BM_FormatExposition(benchmark::State& state) {
  const Figures f = Sample();
  for (auto _ : state) benchmark::DoNotOptimize(FormatExposition(f));
}
BENCHMARK(BM_FormatExposition);

void BM_WriteMetricsFile(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = dir.Path("agent.prom");
  const std::string text = FormatExposition(Sample());
  for (auto _ : state) {
    if (!WriteAtomically(path, text).ok()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteMetricsFile);

}  // namespace
}  // namespace agent::metrics

BENCHMARK_MAIN();
