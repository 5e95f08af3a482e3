#pragma once

// For the loader's tests of the pass and of the visit: a media server that
// serves bodies in small pieces, and a fixture that runs passes over a
// queue the way the agent does, through the loader.


#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/loader/load_queue.h"
#include "client/loader/loader_test.h"
#include "client/loader/pass.h"
#include "fs/hash.h"
#include "model/media_path.h"
#include "testing/log_capture.h"
#include "testing/sha512.h"
#include "testing/manual_clock.h"
#include "testing/other_fs.h"
#include "testing/small_fs.h"
#include "testing/temp_dir.h"

namespace agent {


using ::agent::testing::LogCapture;
using ::agent::testing::ReadFile;
using ::agent::testing::TempDir;
using ::agent::testing::WriteFile;

using ::agent::testing::Exists;

using ::agent::testing::CountContaining;

// Serves bodies by URL in small pieces, fails or cuts off where told, and
// records every request.
class FakeClient : public http::Client {
 public:
  struct Reply {
    std::string body;
    std::optional<std::string> no_response;  // Get itself fails with this
    std::optional<std::string> cut_off;      // the body breaks off with this
  };

  Result<http::Response> Get(const http::Request& request, const http::BodySink& sink) override {
    requests.push_back(request);
    const auto it = replies.find(request.url);
    if (it == replies.end()) return Error("no reply for " + request.url);
    const Reply& reply = it->second;
    if (reply.no_response) return Error(*reply.no_response);
    http::Response response;
    response.status = 200;
    response.head.status = 200;
    response.head.content_length = reply.body.size();
    if (request.on_head) {
      response.body = request.on_head(response.head);
      if (!response.body) return response;
    }
    for (std::size_t at = 0; at < reply.body.size(); at += kPiece) {
      const std::string_view piece = std::string_view(reply.body).substr(at, kPiece);
      response.body = sink(piece);
      if (!response.body) return response;
      response.body_bytes += piece.size();
    }
    if (reply.cut_off) response.body = Error(*reply.cut_off);
    return response;
  }

  std::size_t RequestsFor(const std::string& url) const {
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(), [&](const http::Request& r) { return r.url == url; }));
  }

  static constexpr std::size_t kPiece = 5;
  std::map<std::string, Reply> replies;
  std::vector<http::Request> requests;
};

inline model::Advert MakeAdvert(std::uint64_t id, std::int64_t campaign, std::string url,
                         std::string hash) {
  model::Advert ad;
  ad.id = id;
  ad.campaign = campaign;
  ad.url = std::move(url);
  ad.hash = std::move(hash);
  return ad;
}

class MediaLoadTest : public ::testing::Test {
 protected:
  MediaLoadTest() {
    EXPECT_EQ(::mkdir(files_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(staging_.c_str(), 0755), 0);
  }

  // Queues an advert whose media is served with the given body.
  QueuedMedia& Queue(std::uint64_t id, std::int64_t campaign, const std::string& url,
                     const std::string& body) {
    client_.replies[url].body = body;
    static_cast<model::Advert&>(queue_[id]) = MakeAdvert(id, campaign, url, testing::Sha512Hex(body));
    return queue_[id];
  }
  std::string StagingPath(const model::Advert& ad) const {
    return staging_ + "/" + std::to_string(ad.campaign) + "." + std::to_string(ad.id);
  }
  std::string MediaPath(const model::Advert& ad) const {
    return model::MediaPath(files_, ad);
  }
  // A pass once every wait after failures is over, as if an hour passed
  // since the last one.
  Status Load() {
    clock_.Advance(kMaxRetryWait);
    return LoadNow();
  }
  // A pass at the clock's time.
  Status LoadNow(std::function<void(PassOptions&)> tune = nullptr) {
    PassOptions options{client_, clock_, files_, staging_};
    options.free_space_reserve_bytes = reserve_;
    if (tune) tune(options);
    const PassReport report = runner_.Run(queue_, options);
    counts_ = report.counts;
    return report.status;
  }
  std::vector<std::string> PassLines() const { return testing::LoaderPassRunner::PassLines(capture_.LinesWithoutTime()); }
  static std::string Summary(int loaded, int failed, int exists, int waiting = 0) {
    return "level=DEBUG msg=\"Loading finished\" loaded=" + std::to_string(loaded) +
           " failed=" + std::to_string(failed) + " exists=" + std::to_string(exists) +
           " waiting=" + std::to_string(waiting);
  }

  TempDir dir_;
  std::string files_ = dir_.Path("files");
  std::string staging_ = dir_.Path("staging");
  FakeClient client_;
  testing::ManualClock clock_;
  LoadQueue queue_;
  MediaLoadCounts counts_;
  std::uint64_t reserve_ = kFreeSpaceReserveBytes;  // room each download leaves free
  LogCapture capture_;
  testing::LoaderPassRunner runner_;
};

}  // namespace agent
