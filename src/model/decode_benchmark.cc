// Decoding speed of the two documents, in bytes of body per second.
#include <benchmark/benchmark.h>

#include <string>

#include "model/advert.h"
#include "model/mediaplan.h"

namespace {

constexpr std::size_t kTargetBytes = 10 * 1000 * 1000;

// An advert list of about kTargetBytes shaped like the plan service's:
// header times, a 128-digit hash, URLs with escaped slashes, a media object.
std::string AdvertList() {
  std::string body = "{\"adverts\":[";
  for (int i = 0; body.size() < kTargetBytes; ++i) {
    if (i > 0) body += ',';
    const std::string id = std::to_string(100000 + i);
    body += "{\"ID\":" + id +
            ",\"CreatedAt\":\"2024-05-17T09:30:15.123456+02:00\",\"UpdatedAt\":\"2024-05-18T10:00:00Z\","
            "\"DeletedAt\":null,\"campaign\":" + std::to_string(i % 97) + ",\"hash\":\"" +
            std::string(128, "0123456789abcdef"[i % 16]) +
            "\",\"url\":\"https:\\/\\/media.example.net\\/files\\/" + id +
            ".mp4\",\"media\":{\"ID\":" + id +
            ",\"CreatedAt\":\"2024-05-17T09:30:15Z\",\"UpdatedAt\":\"2024-05-17T09:30:15Z\","
            "\"DeletedAt\":null,\"name\":\"Spot " + id + " caf\\u00e9\",\"hash\":null,\"url\":\"s3://b/" + id +
            "\"}}";
  }
  return body + "]}";
}

std::string Plan() {
  std::string body = "{\"ID\":5,\"created\":1715931015,\"entries\":[";
  for (int i = 0; body.size() < kTargetBytes; ++i) {
    if (i > 0) body += ',';
    body += "{\"start\":" + std::to_string(1715931015 + i * 600) + ",\"entries\":[";
    for (int j = 0; j < 20; ++j) body += (j ? "," : "") + std::to_string(100000 + i * 20 + j);
    body += "]}";
  }
  return body + "]}";
}

void BM_DecodeAdverts(benchmark::State& state) {
  const std::string body = AdvertList();
  for (auto _ : state) {
    auto list = agent::model::DecodeAdverts(body);
    if (!list.ok()) state.SkipWithError(list.error().message().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeAdverts)->Unit(benchmark::kMillisecond);

void BM_DecodeMediaplan(benchmark::State& state) {
  const std::string body = Plan();
  for (auto _ : state) {
    auto plan = agent::model::DecodeMediaplan(body);
    if (!plan.ok()) state.SkipWithError(plan.error().message().c_str());
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeMediaplan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
