// The download window of the real agent, closing while a download runs and
// the plan service fails every poll: the loader watches the window itself,
// so the download pauses within seconds of the window's end, keeps its
// staging file and resume record, and the metrics file says the window is
// shut, although no cycle gets as far as a loading pass.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "testing/https_servers.h"
#include "testing/random_bytes.h"
#include "testing/sha512.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AgentBinary;
using testing::ReadFile;
using testing::ScriptedServer;
using testing::Subprocess;
using testing::TempDir;
using testing::WriteFile;

// The media's pace: slow enough that the file is still arriving when the
// window ends, at most 80 s after the test starts.
constexpr std::uint64_t kRate = 256 * 1024;
constexpr std::size_t kMediaSize = 32 * 1024 * 1024;
// The bar: bytes sent after the window's end, in seconds of the pace.
constexpr std::uint64_t kSecondsOfBytesAfterEnd = 5;

// "HH:MM" of the minute of the day that holds unix_seconds, in UTC.
std::string ClockTime(std::time_t unix_seconds) {
  std::tm tm{};
  gmtime_r(&unix_seconds, &tm);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

// The value of one sample line ("name value") of a metrics text, or "".
std::string Sample(const std::string& text, const std::string& name) {
  const std::regex line("(^|\n)" + name + " ([^\n]*)");
  std::smatch m;
  return std::regex_search(text, m, line) ? m[2].str() : "";
}

// Waits until a file published into dir by rename holds what done wants.
// Reads the file once at the start and again after every rename into dir.
bool WaitForPublished(const std::string& dir, const std::string& path,
                      const std::function<bool(const std::string&)>& done, milliseconds bound) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid() || ::inotify_add_watch(fd.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::access(path.c_str(), R_OK) == 0 && done(ReadFile(path))) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      alignas(inotify_event) char buf[4096];
      while (::read(fd.get(), buf, sizeof buf) > 0) {
      }
    }
  }
}

class DownloadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearProxyEnvironment();
    for (const char* d : {"pki", "server", "metrics", "staging", "data"}) {
      ASSERT_EQ(::mkdir(dir_.Path(d).c_str(), 0700), 0) << d;
    }
    auto pki = testing::MakeTestPki(dir_.Path("pki"));
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    ca_file_ = pki->ca_file;
    auto server = ScriptedServer::Start(*pki, dir_.Path("server"));
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
  }

  std::string Staging() const { return dir_.Path("staging/" + std::to_string(kCampaign) + ".1"); }
  std::string MetricsFile() const { return dir_.Path("metrics/media-plan-agent.prom"); }

  std::unique_ptr<Subprocess> StartAgent(const std::string& window) {
    WriteFile(dir_.Path("cfg"), "[global]\nloglevel = debug\ndatapath = " + dir_.Path("data") +
                                    "\napi = 127.0.0.1:" + std::to_string(server_->https_port()) +
                                    "/d\nmetrics = " + MetricsFile() + "\n[media]\nplans = " +
                                    dir_.Path("data/plans") + "\nfiles = " + dir_.Path("data/files") +
                                    "\nwindow = " + window + "\n");
    return std::make_unique<Subprocess>(
        std::vector<std::string>{AgentBinary(), dir_.Path("cfg")},
        std::map<std::string, std::string>{
            {"SSL_CERT_FILE", ca_file_}, {"TZ", "UTC"}, {"TMPDIR", dir_.Path("staging")}});
  }

  static constexpr std::int64_t kCampaign = 31;
  TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<ScriptedServer> server_;
};

// The window ends at a minute boundary at least 20 s away; the plan service
// answers 503 from the first poll after the plan was fetched, so the cycle
// never reaches a loading pass again.
TEST_F(DownloadWindowTest, ClosesDuringADownloadWhileThePlanServiceFails) {
  const std::time_t now = std::time(nullptr);
  std::time_t end = now - now % 60 + 60;
  if (end - now < 20) end += 60;
  const std::string window = ClockTime(now) + "-" + ClockTime(end);

  std::mt19937_64 rng(27);
  const std::string media = testing::RandomBytes(rng, kMediaSize);
  server_->WriteDocument("big.bin", media);
  server_->WriteDocument("adverts", "{\"adverts\":[{\"ID\":1,\"campaign\":" + std::to_string(kCampaign) +
                                        ",\"hash\":\"" + testing::Sha512Hex(media) + "\",\"url\":\"" +
                                        server_->Url("/r/big.bin?rate=" + std::to_string(kRate)) + "\"}]}\n");
  server_->WriteDocument("mediaplan",
                         "{\"ID\":5,\"created\":1700000000,\"entries\":[{\"start\":1700000060,\"entries\":[1]}]}\n");

  auto agent = StartAgent(window);
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Loading started\" MID=1 ", seconds(60))) << agent->Stdout();
  server_->AnswerDocumentsWith(503);
  // The metrics say the window is open while the download runs.
  ASSERT_TRUE(WaitForPublished(
      dir_.Path("metrics"), MetricsFile(),
      [](const std::string& text) { return Sample(text, "media_plan_agent_download_window_open") == "1"; },
      seconds(30)))
      << ReadFile(MetricsFile());

  const auto until_end = seconds(end - std::time(nullptr));
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Loading paused\" MID=1 ", until_end + seconds(60))) << agent->Stdout();
  const std::string at_pause = agent->Stdout();
  // The plan service failed before the window's end, and no loading pass
  // ran after the first: the loader saw the window close by itself.
  const std::size_t failed_poll = at_pause.find("msg=\"Mediaplan getting failed\"");
  ASSERT_NE(failed_poll, std::string::npos) << at_pause;
  EXPECT_LT(failed_poll, at_pause.find("msg=\"Loading paused\"")) << at_pause;
  EXPECT_EQ(at_pause.find("msg=\"Loading finished\" MID=1 "), std::string::npos) << at_pause;

  // The staging file holds what the pause logged, and stays with its
  // record for the next window.
  std::smatch logged;
  ASSERT_TRUE(std::regex_search(at_pause, logged, std::regex("msg=\"Loading paused\" MID=1 CID=31 size=([0-9]+)")))
      << at_pause;
  const std::uint64_t kept = std::stoull(logged[1].str());
  struct stat st {};
  ASSERT_EQ(::stat(Staging().c_str(), &st), 0) << Staging();
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kept);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kMediaSize);
  EXPECT_EQ(::access((Staging() + ".resume").c_str(), F_OK), 0) << "no resume record beside " << Staging();

  // The metrics file follows the clock, though no cycle loads.
  ASSERT_TRUE(WaitForPublished(
      dir_.Path("metrics"), MetricsFile(),
      [](const std::string& text) { return Sample(text, "media_plan_agent_download_window_open") == "0"; },
      seconds(60)))
      << "download_window_open stayed: " << ReadFile(MetricsFile()) << agent->Stdout();

  // What the server sent after the window's end, counted by the server
  // itself; read last, so that anything sent after the pause counts too.
  const std::uint64_t by_end = server_->BodyBytesSentBy("big.bin", static_cast<double>(end));
  const std::uint64_t sent = server_->BodyBytesSent("big.bin");
  EXPECT_GT(by_end, 0u);
  EXPECT_LE(sent - by_end, kSecondsOfBytesAfterEnd * kRate)
      << "sent by the window's end " << by_end << ", in all " << sent;
  EXPECT_LT(sent, kMediaSize);
  RecordProperty("bytes_after_window_end", std::to_string(sent - by_end));
  const std::string out = agent->Stdout();
  std::size_t starts = 0;
  for (std::size_t at = out.find("msg=\"Loading started\""); at != std::string::npos;
       at = out.find("msg=\"Loading started\"", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u) << "a download started outside the window\n" << out;

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(seconds(30)), 0) << agent->Stdout();
  EXPECT_EQ(::access(Staging().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace agent
