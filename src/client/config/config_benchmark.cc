// Reading rate of the configuration reader on a large ordinary file and on
// inputs built to provoke slow paths: a single huge line, a quoted value
// left open across the whole file, references that double a value.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <string>

#include "client/config/config.h"
#include "testing/temp_dir.h"

namespace agent::config {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

testing::TempDir& Dir() {
  static testing::TempDir dir;
  return dir;
}

struct BenchFile {
  std::string path;
  std::size_t size;
};

// Writes the file on first use of its name; later uses find it in place.
BenchFile MakeFile(const std::string& name, std::string (*build)()) {
  const std::string path = Dir().Path(name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    testing::WriteFile(path, build());
    if (::stat(path.c_str(), &st) != 0) return {path, 0};
  }
  return {path, static_cast<std::size_t>(st.st_size)};
}

void RunLoad(benchmark::State& state, const BenchFile& file) {
  for (auto _ : state) {
    LoadResult r = LoadConfig(file.path, AppConfig());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
}

// 64 MiB of ordinary key lines in a few sections, with comments.
std::string KeyLines() {
  std::string text;
  text.reserve(64 * kMiB + 256);
  for (std::size_t i = 0; text.size() < 64 * kMiB; ++i) {
    if (i % 1000 == 0) text += i % 2000 == 0 ? "[media]\n" : "[global]\n# section comment\n";
    text += "key" + std::to_string(i % 4096) + " = /var/lib/agent/value/" + std::to_string(i) +
            " ; note\n";
  }
  text += "[media]\nfiles = %(root)s/files\nroot = /srv\n";
  return text;
}

std::string OneLongLine() { return "[global]\napi = " + std::string(16 * kMiB, 'a') + "\n"; }

std::string OneLongBadLine() { return std::string(16 * kMiB, 'a') + "\n"; }

std::string OpenTripleQuote() {
  std::string text = "[media]\nflags = \"\"\"start\n";
  const std::string line(79, 'q');
  while (text.size() < 16 * kMiB) text.append(line).push_back('\n');
  return text;
}

std::string LongContinuation() {
  std::string text = "[media]\nflags = start\\\n";
  const std::string line = "  " + std::string(76, 'c') + "\\\n";
  while (text.size() < 16 * kMiB) text.append(line);
  return text + "end\n";
}

std::string DoublingReferences() {
  return "h = %(h)s/%(h)s\n[media]\nfiles = %(h)s\nplans = %(h)s\nflags = %(h)s\n";
}

void BM_KeyLines(benchmark::State& state) {
  RunLoad(state, MakeFile("key_lines.ini", KeyLines));
}
BENCHMARK(BM_KeyLines)->Unit(benchmark::kMillisecond);

void BM_OneLongLine(benchmark::State& state) {
  RunLoad(state, MakeFile("long_line.ini", OneLongLine));
}
BENCHMARK(BM_OneLongLine)->Unit(benchmark::kMillisecond);

void BM_OneLongLineWithoutDelimiter(benchmark::State& state) {
  RunLoad(state, MakeFile("long_bad_line.ini", OneLongBadLine));
}
BENCHMARK(BM_OneLongLineWithoutDelimiter)->Unit(benchmark::kMillisecond);

void BM_UnterminatedTripleQuote(benchmark::State& state) {
  RunLoad(state, MakeFile("open_quote.ini", OpenTripleQuote));
}
BENCHMARK(BM_UnterminatedTripleQuote)->Unit(benchmark::kMillisecond);

void BM_LongContinuation(benchmark::State& state) {
  RunLoad(state, MakeFile("continuation.ini", LongContinuation));
}
BENCHMARK(BM_LongContinuation)->Unit(benchmark::kMillisecond);

// Three fields each stop at the length bound (about 0.75 MiB of text).
void BM_DoublingReferences(benchmark::State& state) {
  RunLoad(state, MakeFile("doubling.ini", DoublingReferences));
}
BENCHMARK(BM_DoublingReferences)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent::config

BENCHMARK_MAIN();
