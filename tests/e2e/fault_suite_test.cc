// The fault suite: the real agent binary against a plan service that
// misbehaves once. Each row of the table is one hostile answer from the
// scripted server and the outcome the agent must show: the right failure
// event, no crash, a peak memory within the bound, and a next cycle that
// works again (a good plan from the same server, with its media filed, or
// "Mediaplan not changed" where the plan in force is already the good one).
//
// The timed faults (a dripping body, a stalled handshake) run against the
// production bounds, not scaled-down ones: the binary under test is the one
// that ships, and a row still ends within a couple of minutes.
//
// Adding a row: a name, the fault (see /f/ in tests/servers/scripted_server.py;
// "doc:hostile" serves the document that Serve() writes), which request it
// hits ("mediaplan", "adverts", or "none" with a setup that replaces the
// good documents), the expected event and error text, and what the next
// cycle shows. The document rows below are the pattern for a new bound: one
// row at the bound, one just past it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/https_servers.h"
#include "testing/sha512.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using std::chrono::seconds;
using testing::ScriptedServer;
using testing::Sha512Hex;

// The memory bound of a hostile answer: peak resident memory at most this
// much above the agent's resident memory before its first request.
constexpr long kMaxPeakAboveIdleKiB = 256L * 1024;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long StatusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Where in out text first appears at or after from; npos when it does not.
size_t Find(const std::string& out, const std::string& text, size_t from = 0) {
  return out.find(text, from);
}

// What the cycle after the hostile answer shows.
enum class Next {
  kFilesMedia,  // a new plan: "Request result", the media filed, "Mediaplan filled"
  kUnchanged,   // the good plan is already in force: "Mediaplan not changed"
};

// What a row's setup may use: the server, and the values the good documents
// are made of (a row may serve its own documents in their place).
struct RowContext {
  const ScriptedServer& server;
  std::int64_t campaign;  // of advert 1
  std::int64_t created;   // of the good plan
  int port;               // the server's HTTPS port
  std::string media_hash;
};

struct FaultRow {
  std::string name;
  std::string fault;  // the <fault> of /f/<fault>/<hit>
  std::string hit;    // "mediaplan", "adverts", or "none" (no request is hostile)
  // Text of the event the hostile answer causes (part of its line), and
  // text its error (on the cycle's WARN line) must hold; either may be "".
  std::string event;
  std::string error;
  Next next;
  // The hostile answer's event must appear within this from the start.
  seconds bound{60};
  // The work that the answer causes, when it is large (a plan of the most
  // slots there may be): the row waits for this event with a bound far
  // above what the work takes, before it looks for the next cycle.
  std::string work_done;
  // Optional: documents to serve, handshakes to stall.
  std::function<void(const RowContext&)> setup;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

FaultRow Row(std::string name, std::string fault, std::string hit, std::string event, std::string error,
             Next next, seconds bound = seconds(60),
             std::function<void(const RowContext&)> setup = nullptr, std::string work_done = "") {
  return FaultRow{std::move(name),  std::move(fault), std::move(hit),       std::move(event), std::move(error),
                  next,             bound,            std::move(work_done), std::move(setup)};
}

// How long a row waits for an event that follows from the agent's own work
// or from its ten-second pause. Far above what it takes on a quiet machine
// (a few seconds to a minute), so that a slow or busy machine never fails a
// row; a wait ends as soon as its event appears.
constexpr seconds kGenerous{300};

const char kMalformed[] = "level=ERROR msg=\"Malformed response\"";
const char kFailed[] = "level=ERROR msg=\"HTTP request failed\"";
const char kNewPlan[] = "level=INFO msg=\"Request result\" method=GET URL=";
const char kFilled[] = "msg=\"Mediaplan filled\"";
const char kUnchanged[] = "level=INFO msg=\"Mediaplan not changed\"";

// {"adverts":[{},{},...]} with count elements.
std::string EmptyAdverts(size_t count) {
  std::string doc = "{\"adverts\":[";
  doc.reserve(doc.size() + 3 * count + 2);
  for (size_t i = 0; i < count; ++i) doc += i ? ",{}" : "{}";
  return doc + "]}";
}

// The largest list of empty adverts within bytes.
std::string EmptyAdvertsOfSize(size_t bytes) { return EmptyAdverts((bytes - 13) / 3); }

// count copies of item, comma-separated.
std::string Repeated(const std::string& item, size_t count) {
  std::string list;
  list.reserve((item.size() + 1) * count);
  for (size_t i = 0; i < count; ++i) {
    if (i) list += ',';
    list += item;
  }
  return list;
}

// A plan (ID 2) with count slots one minute apart, each listing ids.
std::string PlanOfSlots(std::int64_t created, size_t count, const std::string& ids) {
  std::string plan = "{\"ID\":2,\"created\":" + std::to_string(created) + ",\"entries\":[";
  for (size_t i = 0; i < count; ++i) {
    if (i) plan += ',';
    plan += "{\"start\":" + std::to_string(created + 60 * static_cast<std::int64_t>(i + 1)) +
            ",\"entries\":[" + ids + "]}";
  }
  return plan + "]}";
}

// An advert list of one advert (ID 9, which no plan names) whose hash and
// URL hold text_bytes bytes together.
std::string AdvertWithText(size_t text_bytes) {
  return "{\"adverts\":[{\"ID\":9,\"hash\":\"h\",\"url\":\"" + std::string(text_bytes - 1, 'u') + "\"}]}";
}

// Serves doc as the document "hostile" (for the fault "doc:hostile").
std::function<void(const RowContext&)> Serve(std::function<std::string()> doc) {
  return [doc](const RowContext& c) { c.server.WriteDocument("hostile", doc()); };
}

const FaultRow kRows[] = {
    // One byte a second: never silent for 60 s, far below the rate floor.
    // The body broke off, so what arrived is decoded, and fails.
    Row("DrippingBody", "drip", "mediaplan", kMalformed, "", Next::kFilesMedia, seconds(150)),
    Row("TlsHandshakeStall", "none", "none", kFailed, "tls handshake timed out after 10s",
        Next::kFilesMedia, seconds(60), [](const RowContext& c) { c.server.StallNextHandshakes(1); }),
    Row("ConnectionResetMidBody", "reset", "mediaplan", kMalformed, "", Next::kFilesMedia),
    Row("ContentLengthLargerThanBody", "short", "mediaplan", kMalformed, "", Next::kFilesMedia),
    Row("RedirectLoop", "loop", "mediaplan", kFailed, "stopped after 10 redirects", Next::kFilesMedia),
    // No target: the redirect's own body is the answer, and it is good.
    Row("EmptyLocation", "empty-location", "mediaplan", kNewPlan, "", Next::kUnchanged),
    Row("EmptyLocationOnAdverts", "empty-location", "adverts", "/adverts/adverts count=1", "", Next::kUnchanged),
    // libcurl refuses response headers past 300 KiB.
    Row("MegabyteOfHeaderLines", "big-headers", "mediaplan", kFailed, "too large response headers", Next::kFilesMedia),
    Row("GzipBodyPastTheBodyBound", "gzip-bomb", "mediaplan", kMalformed, "response body larger than 67108864 bytes",
        Next::kFilesMedia),
    // The plan is adopted before its adverts fail; the next cycle finds it
    // unchanged.
    Row("ResetMidAdverts", "reset", "adverts", kMalformed, "", Next::kUnchanged),

    // Documents within the body bound that once took the agent down.
    Row("EmptyAdverts8MiB", "doc:hostile", "adverts", kMalformed,
        "holds more than the limit of 100000 elements", Next::kUnchanged, seconds(60),
        Serve([] { return EmptyAdvertsOfSize(std::size_t{8} << 20); })),
    Row("EmptyAdvertsAtTheBodyBound", "doc:hostile", "adverts", kMalformed,
        "holds more than the limit of 100000 elements", Next::kUnchanged, seconds(60),
        Serve([] { return EmptyAdvertsOfSize(std::size_t{64} << 20); })),
    Row("AdvertCountAtItsBound", "doc:hostile", "adverts", "/adverts/adverts count=100000", "",
        Next::kUnchanged, seconds(60), Serve([] { return EmptyAdverts(100'000); })),
    Row("AdvertCountJustPastItsBound", "doc:hostile", "adverts", kMalformed,
        "holds more than the limit of 100000 elements", Next::kUnchanged, seconds(60),
        Serve([] { return EmptyAdverts(100'001); })),
    // A plan of as many slots as a plan may have, each naming the media:
    // taken, and every slot gets its subplan file.
    Row("PlanEntriesAtTheirBound", "none", "none", kNewPlan, "", Next::kUnchanged, seconds(60),
        [](const RowContext& c) { c.server.WriteDocument("mediaplan", PlanOfSlots(c.created, 100'000, "1")); },
        kFilled),
    Row("PlanEntriesJustPastTheirBound", "doc:hostile", "mediaplan", kMalformed,
        "holds more than the limit of 100000 elements", Next::kFilesMedia, seconds(60),
        Serve([] { return PlanOfSlots(1, 100'001, ""); })),
    Row("PlanMediaIdsJustPastTheirBound", "doc:hostile", "mediaplan", kMalformed,
        "the plan lists more than the limit of 1000000 media IDs", Next::kFilesMedia, seconds(60),
        Serve([] { return PlanOfSlots(1, 1, Repeated("1", 1'000'001)); })),
    // One advert whose URL and hash take exactly the text bound, then one
    // byte more.
    Row("AdvertTextAtItsBound", "doc:hostile", "adverts", "/adverts/adverts count=1", "", Next::kUnchanged,
        seconds(60), Serve([] { return AdvertWithText(std::size_t{32} << 20); })),
    Row("AdvertTextJustPastItsBound", "doc:hostile", "adverts", kMalformed,
        "hash and url texts take more than the limit of 33554432 bytes", Next::kUnchanged, seconds(60),
        Serve([] { return AdvertWithText((std::size_t{32} << 20) + 1); })),
    // A plan naming one advert a million times, whose URL is 4 KiB: taken,
    // queued once, and its subplan file (some 4 GB) refused before anything
    // is written. The same documents every cycle: the next one is unchanged.
    // The URL's padding is a path segment that "/../" takes away again on
    // the server, so the media is still found and its name stays short.
    Row("PlanNamingOneAdvertAMillionTimes", "none", "none", "level=WARN msg=\"Mediaplan filling failed\"",
        "more than the limit of 268435456 bytes", Next::kUnchanged, seconds(60), [](const RowContext& c) {
          std::string plan = "{\"ID\":2,\"created\":" + std::to_string(c.created) +
                             ",\"entries\":[{\"start\":" + std::to_string(c.created + 60) + ",\"entries\":[1";
          for (int i = 1; i < 1'000'000; ++i) plan += ",1";
          c.server.WriteDocument("mediaplan", plan + "]}]}");
          c.server.WriteDocument("adverts", "{\"adverts\":[{\"ID\":1,\"campaign\":" + std::to_string(c.campaign) +
                                                ",\"hash\":\"" + c.media_hash + "\",\"url\":\"https://127.0.0.1:" +
                                                std::to_string(c.port) + "/" + std::string(4096, 'p') +
                                                "/../d/media.mp4\"}]}");
        }),
};

class FaultSuiteTest : public ::testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    testing::ClearProxyEnvironment();
    for (const char* d : {"pki", "scripted", "data", "plans", "files"}) {
      ASSERT_EQ(::mkdir(dir_.Path(d).c_str(), 0755), 0) << d;
    }
    auto pki = testing::MakeTestPki(dir_.Path("pki"));
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    ca_file_ = pki->ca_file;
    auto server = ScriptedServer::Start(*pki, dir_.Path("scripted"));
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    // Campaign and plan times unique to this process keep the staging
    // paths in the shared /tmp apart from other runs.
    std::mt19937_64 rng(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
    campaign_ = 200'000'000'000 + static_cast<std::int64_t>(rng() % 700'000'000'000);
    created_ = 1'700'000'000 + (::getpid() % 1'000'000) * 100 + static_cast<std::int64_t>(rng() % 100);
    std::string media(4096 + static_cast<size_t>(rng() % 4096), '\0');
    for (char& c : media) c = static_cast<char>(rng());
    media_hash_ = Sha512Hex(media);
    server_->WriteDocument("media.mp4", media);
    server_->WriteDocument("mediaplan", "{\"ID\":1,\"created\":" + std::to_string(created_) +
                                            ",\"entries\":[{\"start\":" + std::to_string(created_ + 60) +
                                            ",\"entries\":[1]}]}");
    server_->WriteDocument("adverts", "{\"adverts\":[{\"ID\":1,\"campaign\":" + std::to_string(campaign_) +
                                          ",\"hash\":\"" + media_hash_ + "\",\"url\":\"" +
                                          server_->Url("/d/media.mp4") + "\"}]}");
  }

  void TearDown() override {
    ::unlink(StagingPath().c_str());
    ::unlink(("/tmp/" + std::to_string(created_) + "." + std::to_string(created_ + 60)).c_str());
  }

  std::string StagingPath() const { return "/tmp/" + std::to_string(campaign_) + ".1"; }

  std::unique_ptr<testing::Subprocess> StartAgent(const FaultRow& row) {
    testing::WriteFile(dir_.Path("cfg"), "[global]\ntype = faults\nloglevel = debug\ndatapath = " +
                                             dir_.Path("data") + "\napi = 127.0.0.1:" +
                                             std::to_string(server_->https_port()) + "/f/" + row.fault +
                                             "/" + row.hit + "\n[media]\nplans = " + dir_.Path("plans") +
                                             "\nfiles = " + dir_.Path("files") + "\n");
    return std::make_unique<testing::Subprocess>(
        std::vector<std::string>{testing::AgentBinary(), dir_.Path("cfg")},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", ca_file_}, {"TZ", "UTC"}});
  }

  testing::TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<ScriptedServer> server_;
  std::int64_t campaign_ = 0;
  std::int64_t created_ = 0;
  std::string media_hash_;
};

TEST_P(FaultSuiteTest, AgentSurvivesAndTheNextCycleWorks) {
  const FaultRow& row = GetParam();
  if (row.setup) row.setup(RowContext{*server_, campaign_, created_, server_->https_port(), media_hash_});
  auto agent = StartAgent(row);
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Main running\"", kGenerous)) << agent->Stdout() << agent->Stderr();
  const long idle_kib = StatusKiB(agent->pid(), "VmRSS");
  ASSERT_GT(idle_kib, 0);
  const auto first_cycle = std::chrono::steady_clock::now();

  // The hostile answer's event, and the cycle's line with its error.
  ASSERT_TRUE(agent->WaitForStdout(row.event, row.bound)) << agent->Stdout();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          first_cycle);
  std::string out = agent->Stdout();
  const size_t event_at = Find(out, row.event);
  if (!row.error.empty()) {
    ASSERT_TRUE(agent->WaitForStdout(row.error, kGenerous)) << agent->Stdout();
    out = agent->Stdout();
    // The cycle reports the error on a WARN line of its own.
    const size_t error_at = Find(out, row.error, event_at);
    ASSERT_NE(error_at, std::string::npos) << out;
    const size_t line_at = out.rfind('\n', error_at) + 1;  // npos + 1 == 0
    const std::string line = out.substr(line_at, out.find('\n', error_at) - line_at);
    EXPECT_NE(line.find(" level=WARN msg="), std::string::npos) << line;
  }

  if (!row.work_done.empty()) {
    ASSERT_TRUE(agent->WaitForStdout(row.work_done, kGenerous)) << agent->Stdout();
  }

  // The next cycle works again.
  const std::string cycle_after = "msg=\"Main running\" cicle=6";
  ASSERT_TRUE(agent->WaitForStdout(cycle_after, kGenerous)) << agent->Stdout();
  switch (row.next) {
    case Next::kFilesMedia: {
      ASSERT_TRUE(agent->WaitForStdout(kFilled, kGenerous)) << agent->Stdout();
      // The media is filed once the loading pass has ended, which may come
      // after the subplan files when the pass outlasts the cycle's wait.
      ASSERT_TRUE(agent->WaitForStdout("msg=\"Media loading pass\" loaded=1", kGenerous)) << agent->Stdout();
      out = agent->Stdout();
      const size_t next_at = Find(out, cycle_after);
      EXPECT_NE(Find(out, kNewPlan, next_at), std::string::npos) << out;
      EXPECT_NE(Find(out, kFilled, next_at), std::string::npos) << out;
      EXPECT_TRUE(testing::Exists(dir_.Path("files/" + media_hash_ + ".mp4"))) << out;
      break;
    }
    case Next::kUnchanged: {
      ASSERT_TRUE(agent->WaitForStdout(kUnchanged, kGenerous)) << agent->Stdout();
      out = agent->Stdout();
      EXPECT_NE(Find(out, kUnchanged, Find(out, cycle_after)), std::string::npos) << out;
      break;
    }
  }

  const long peak_kib = StatusKiB(agent->pid(), "VmHWM");
  ASSERT_GT(peak_kib, 0) << "the agent is gone:\n" << agent->Stdout() << agent->Stderr();
#ifndef AGENT_E2E_SANITIZED
  EXPECT_LE(peak_kib - idle_kib, kMaxPeakAboveIdleKiB) << "idle " << idle_kib << " KiB, peak " << peak_kib;
#endif
  RecordProperty("peak_above_idle_kib", std::to_string(peak_kib - idle_kib));
  std::cout << row.name << ": event after " << took.count() << " ms; idle " << idle_kib << " KiB, peak "
            << peak_kib << " KiB\n";

  // Still alive: it takes a stop request and ends as it should.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kGenerous), 0) << agent->Stdout() << agent->Stderr();
  EXPECT_NE(agent->Stdout().find("level=INFO msg=Stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Hostile, FaultSuiteTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

}  // namespace
}  // namespace agent
