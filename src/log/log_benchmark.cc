// Cost of a logging call: an event below the threshold must cost next to
// nothing (no formatting, no allocation); a typical formatted event is shown
// beside it for scale.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "log/log.h"

namespace {

// Counts heap allocations made while a benchmark runs.
std::size_t g_allocations = 0;

}  // namespace

// The replacement pair below is malloc/free underneath; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace agent {
namespace {

void BM_DebugBelowThreshold(benchmark::State& state) {
  log::SetThreshold(log::Level::kInfo);
  const std::string url = "https://plans.example.test/mediaplan";
  const std::size_t before = g_allocations;
  for (auto _ : state) {
    LogDebug("Main running", {{"cicle", 6}, {"uptime", std::chrono::nanoseconds(10'012'345'678)},
                              {"URL", url}});
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DebugBelowThreshold);

void BM_InfoFormattedToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  log::SetOutputFd(fd);
  log::SetThreshold(log::Level::kInfo);
  const std::string url = "https://plans.example.test/mediaplan";
  for (auto _ : state) {
    LogInfo("Request result", {{"method", "GET"}, {"URL", url}, {"mpTS", "2024-05-17T09:30:15+02:00"}});
  }
  log::SetOutputFd(STDOUT_FILENO);
  ::close(fd);
}
BENCHMARK(BM_InfoFormattedToDevNull);

}  // namespace
}  // namespace agent

BENCHMARK_MAIN();
