// Feeds every file of the fuzz corpora to both decoders and checks the
// fuzzers' properties, for builds without libFuzzer. Fails when a corpus
// folder is missing or empty, so a lost corpus does not pass silently.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "fuzz/decode_checks.h"

int main() {
  std::stringstream dirs(AGENT_FUZZ_CORPUS_DIRS);
  std::string dir;
  int failures = 0;
  while (std::getline(dirs, dir, ':')) {
    std::error_code ec;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      agent::fuzz::CheckMediaplan(body);
      agent::fuzz::CheckAdverts(body);
      ++count;
    }
    std::printf("%s: %zu inputs replayed\n", dir.c_str(), count);
    if (ec || count == 0) {
      std::fprintf(stderr, "corpus folder %s missing or empty\n", dir.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
