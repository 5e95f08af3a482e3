#pragma once

// For the loader's tests: runs loading passes over a test's queue the way
// the agent runs them, through a Loader that holds the queue. No thread is
// started, so each pass runs on the test's thread, to its end.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/loader/loader.h"

namespace agent::testing {

// How many of lines contain part.
inline std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

class LoaderPassRunner {
 public:
  // One pass over queue with options; the queue is left as the pass left
  // it. downloads_allowed is applied as the download window; cancel is the
  // loader's own (see loader()), file_work the loader's outer one.
  PassReport Run(LoadQueue& queue, PassOptions options) {
    LoaderOptions loader_options{options};
    loader_options.file_work = options.file_work;  // the loader builds each pass's on it
    loader_options.settings = [files = options.files] { return LoaderSettings{files}; };
    PassReport report;
    loader_options.pass_ended = [&report](const PassReport& r) { report = r; };
    Loader loader(std::move(loader_options));
    loader.SetDownloadsAllowed(options.downloads_allowed);
    loader.Replace(queue);
    loader_ = &loader;
    (void)loader.RequestPass(std::chrono::seconds(0));
    loader_ = nullptr;
    // Updated in place, so that a test's references to items that stay
    // queued stay good.
    LoadQueue after = loader.Snapshot();
    std::erase_if(queue, [&after](const auto& entry) { return !after.contains(entry.first); });
    for (auto& [id, item] : after) queue.insert_or_assign(id, std::move(item));
    return report;
  }

  // The loader of the pass under way, for a test's server to pause
  // downloads as the window's end does; null between passes.
  Loader* loader() const { return loader_; }

  // lines without the loader's own line about the pass ("Media loading
  // pass", "Media already filed"), which the loader's tests cover: the
  // pass's lines alone.
  static std::vector<std::string> PassLines(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) {
      return line.starts_with("level=INFO msg=\"Media loading pass\"") ||
             line.starts_with("level=INFO msg=\"Media already filed\"");
    });
    return lines;
  }

 private:
  Loader* loader_ = nullptr;
};

}  // namespace agent::testing
