// Decoding speed of the two documents, in bytes of body per second: lists
// shaped like the plan service's, and hostile lists of tiny elements.
#include <benchmark/benchmark.h>

#include <string>

#include "model/advert.h"
#include "model/limits.h"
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

// A plan of about kTargetBytes: slots of 20 media IDs. The IDs have nine
// digits, which keeps the plan under its bound of media IDs.
std::string Plan() {
  std::string body = "{\"ID\":5,\"created\":1715931015,\"entries\":[";
  for (int i = 0; body.size() < kTargetBytes; ++i) {
    if (i > 0) body += ',';
    body += "{\"start\":" + std::to_string(1715931015 + i * 600) + ",\"entries\":[";
    for (int j = 0; j < 20; ++j) body += (j ? "," : "") + std::to_string(100000000 + i * 20 + j);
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

// Hostile documents: one short element repeated to fill the document.
// Past the count bounds they are refused; at a bound they are taken. The
// rate must stay linear in the body either way.
std::string Filled(std::string_view head, std::string_view element, std::size_t bytes,
                   std::string_view tail) {
  std::string body(head);
  body.reserve(bytes);
  while (body.size() + element.size() + 1 + tail.size() <= bytes) {
    if (body.size() > head.size()) body += ',';
    body += element;
  }
  return body.append(tail);
}

std::string Counted(std::string_view head, std::string_view element, std::size_t count,
                    std::string_view tail) {
  std::string body(head);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += element;
  }
  return body.append(tail);
}

enum class Doc { kEmptyAdverts, kEmptyEntries, kRepeatedId };

// state.range(0): the document's size in MiB, or 0 for the document at its
// count bound.
std::string Hostile(Doc doc, std::int64_t mib) {
  const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
  switch (doc) {
    case Doc::kEmptyAdverts:
      return mib > 0 ? Filled("{\"adverts\":[", "{}", bytes, "]}")
                     : Counted("{\"adverts\":[", "{}", agent::model::kMaxAdverts, "]}");
    case Doc::kEmptyEntries:
      return mib > 0 ? Filled("{\"entries\":[", "{}", bytes, "]}")
                     : Counted("{\"entries\":[", "{}", agent::model::kMaxPlanEntries, "]}");
    case Doc::kRepeatedId:
      return mib > 0 ? Filled("{\"entries\":[{\"entries\":[", "7", bytes, "]}]}")
                     : Counted("{\"entries\":[{\"entries\":[", "7", agent::model::kMaxPlanMediaIds, "]}]}");
  }
  return {};
}

template <Doc kDoc>
void BM_DecodeHostile(benchmark::State& state) {
  const std::string body = Hostile(kDoc, state.range(0));
  bool taken = false;
  for (auto _ : state) {
    if (kDoc == Doc::kEmptyAdverts) {
      auto list = agent::model::DecodeAdverts(body);
      taken = list.ok();
      benchmark::DoNotOptimize(list);
    } else {
      auto plan = agent::model::DecodeMediaplan(body);
      taken = plan.ok();
      benchmark::DoNotOptimize(plan);
    }
  }
  // At its bound a document is taken, past it refused; anything else is a
  // fault in the bounds, not a figure.
  if (taken != (state.range(0) == 0)) state.SkipWithError("unexpected outcome");
  state.SetLabel(taken ? "taken" : "refused");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeHostile<Doc::kEmptyAdverts>)->Arg(0)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeHostile<Doc::kEmptyEntries>)->Arg(0)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeHostile<Doc::kRepeatedId>)->Arg(0)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
