#pragma once

// For the loader's download tests: media bodies that no shift of themselves
// matches, and a fixture that runs loading passes, the way the agent does,
// over a queue of adverts served by a fake media server.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/loader/load_queue.h"
#include "client/loader/loader_test.h"
#include "client/loader/resume_record.h"
#include "model/media_path.h"
#include "testing/fake_media_client.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/sha512.h"
#include "testing/temp_dir.h"

namespace agent {

// A body of n bytes that no shift of itself matches, so a file spliced
// from two offsets can never pass for it.
inline std::string Media(std::size_t n, char seed = 'a') {
  std::string body(n, '\0');
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u;
  for (char& c : body) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return body;
}

// A body large enough to get a resume record.
inline const std::size_t kBig = kMinResumableBytes + 4321;

class LoadPassTest : public ::testing::Test {
 protected:
  LoadPassTest() {
    EXPECT_EQ(::mkdir(files_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(staging_.c_str(), 0755), 0);
    client_.piece = 64 << 10;
  }

  // Queues an advert (unnamed by any plan) whose URL serves body.
  QueuedMedia& Queue(std::uint64_t id, const std::string& body, const std::string& url_name = "") {
    const std::string url = "https://cdn/" + (url_name.empty() ? std::to_string(id) : url_name) + ".mp4";
    client_.replies[url].body = body;
    QueuedMedia& item = queue_[id];
    item.id = id;
    item.campaign = 7;
    item.url = url;
    item.hash = testing::Sha512Hex(body);
    return item;
  }
  std::string StagingPath(const model::Advert& ad) const {
    return staging_ + "/" + std::to_string(ad.campaign) + "." + std::to_string(ad.id);
  }
  std::string MediaPath(const model::Advert& ad) const { return model::MediaPath(files_, ad); }
  testing::FakeMediaClient::Reply& Reply(const model::Advert& ad) { return client_.replies[ad.url]; }

  // One pass the way the agent runs it, through the loader.
  Status Load(std::function<void(PassOptions&)> tune = nullptr) {
    PassOptions options{client_, clock_, files_, staging_};
    // Every download here gets its record from its first byte, unless a
    // test says otherwise.
    options.resume_record_delay = std::chrono::nanoseconds(0);
    if (tune) tune(options);
    const PassReport report = runner_.Run(queue_, options);
    counts_ = report.counts;
    return report.status;
  }
  std::vector<std::string> PassLines() const { return testing::LoaderPassRunner::PassLines(capture_.LinesWithoutTime()); }
  std::string Summary(int loaded, int failed, int exists, int waiting) const {
    return "level=DEBUG msg=\"Loading finished\" loaded=" + std::to_string(loaded) + " failed=" +
           std::to_string(failed) + " exists=" + std::to_string(exists) + " waiting=" + std::to_string(waiting);
  }
  std::string LastLine() const { return PassLines().back(); }

  testing::TempDir dir_;
  std::string files_ = dir_.Path("files");
  std::string staging_ = dir_.Path("staging");
  testing::FakeMediaClient client_;
  testing::ManualClock clock_;
  LoadQueue queue_;
  MediaLoadCounts counts_;
  testing::LogCapture capture_;
  testing::LoaderPassRunner runner_;
};

}  // namespace agent
