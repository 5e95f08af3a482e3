// Feeds every file of the fuzz corpora to its fuzzer's check, for builds
// without libFuzzer. Each folder under the corpus root must belong to a
// known fuzzer and each fuzzer must have a non-empty folder, so a renamed
// fuzzer or a lost corpus fails here rather than passing silently.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/checks.h"

namespace {

struct Fuzzer {
  const char* corpus;
  void (*check)(std::string_view);
};

// Plan and advert bodies are close kin: each decoder also reads the other's
// corpus.
void CheckBothDecoders(std::string_view body) {
  agent::fuzz::CheckMediaplan(body);
  agent::fuzz::CheckAdverts(body);
}

constexpr Fuzzer kFuzzers[] = {
    {"decode_mediaplan_fuzzer", CheckBothDecoders},
    {"decode_adverts_fuzzer", CheckBothDecoders},
    {"ini_config_fuzzer", agent::fuzz::CheckIniConfig},
    {"log_line_fuzzer", agent::fuzz::CheckLogLine},
    {"resume_record_fuzzer", agent::fuzz::CheckResumeRecord},
    {"header_fields_fuzzer", agent::fuzz::CheckHeaderFields},
    {"download_window_fuzzer", agent::fuzz::CheckDownloadWindow},
};

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path root = AGENT_FUZZ_CORPUS_ROOT;
  int failures = 0;
  std::set<std::string> known;
  for (const Fuzzer& f : kFuzzers) {
    known.insert(f.corpus);
    std::error_code ec;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(root / f.corpus, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      f.check(input);
      ++count;
    }
    std::printf("%s: %zu inputs replayed\n", f.corpus, count);
    if (ec || count == 0) {
      std::fprintf(stderr, "corpus folder %s missing or empty\n", (root / f.corpus).c_str());
      ++failures;
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.is_directory() && !known.contains(entry.path().filename().string())) {
      std::fprintf(stderr, "corpus folder %s belongs to no fuzzer\n", entry.path().c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
