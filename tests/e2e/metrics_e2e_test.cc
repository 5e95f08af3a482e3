// The metrics file of the real agent, written while it syncs a plan from
// nginx on loopback, and read by the real Prometheus node exporter's
// textfile collector, scraped with curl over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "testing/https_servers.h"
#include "testing/sha512.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::AgentBinary;
using testing::NginxServer;
using testing::ReadFile;
using testing::Sha512Hex;
using testing::Subprocess;
using testing::TempDir;
using testing::WriteFile;

const char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";

// "name{labels} value" lines of a metrics text, by name and labels.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos) samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// A TCP port free on 127.0.0.1 at the time of the call.
int FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return ntohs(addr.sin_port);
}

class MetricsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearProxyEnvironment();
    for (const char* d : {"pki", "www", "www/media", "nginx", "metrics", "staging"}) {
      ASSERT_EQ(::mkdir(dir_.Path(d).c_str(), 0755), 0) << d;
    }
    auto pki = testing::MakeTestPki(dir_.Path("pki"));
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    ca_file_ = pki->ca_file;
    auto nginx = NginxServer::Start(*pki, dir_.Path("www"), dir_.Path("nginx"));
    ASSERT_TRUE(nginx.ok()) << nginx.error().message();
    nginx_ = std::move(*nginx);
    // Staging names unique to this run, in case the agent stages in /tmp.
    std::random_device rd;
    campaign_ = 200'000'000'000 + static_cast<std::int64_t>(rd() % 100'000'000);
  }

  void TearDown() override {
    for (int id : {1, 2}) ::unlink(("/tmp/" + std::to_string(campaign_) + "." + std::to_string(id)).c_str());
    ::unlink(("/tmp/" + std::to_string(kCreated) + ".1700000600").c_str());
  }

  // A plan of one slot naming two media of sizes 1000 and 24 bytes.
  void Publish() {
    std::string adverts;
    for (int id : {1, 2}) {
      const std::string content(id == 1 ? 1000 : 24, static_cast<char>('a' + id));
      WriteFile(dir_.Path("www/media/m" + std::to_string(id) + ".bin"), content);
      adverts += std::string(id == 1 ? "" : ",") + "{\"ID\":" + std::to_string(id) +
                 ",\"campaign\":" + std::to_string(campaign_) + ",\"hash\":\"" + Sha512Hex(content) +
                 "\",\"url\":\"" + nginx_->Url("/media/m" + std::to_string(id) + ".bin") + "\"}";
    }
    WriteFile(dir_.Path("www/adverts"), "{\"adverts\":[" + adverts + "]}\n");
    WriteFile(dir_.Path("www/mediaplan"), "{\"ID\":77,\"created\":" + std::to_string(kCreated) +
                                              ",\"entries\":[{\"start\":1700000600,\"entries\":[1,2]}]}\n");
  }

  std::unique_ptr<Subprocess> StartAgent() {
    WriteFile(dir_.Path("cfg"), "[global]\nloglevel = debug\ndatapath = " + dir_.Path("data") +
                                    "\napi = 127.0.0.1:" + std::to_string(nginx_->port()) +
                                    "\nmetrics = " + MetricsFile() + "\n[media]\nplans = " + dir_.Path("data/plans") +
                                    "\nfiles = " + dir_.Path("data/files") + "\n");
    return std::make_unique<Subprocess>(
        std::vector<std::string>{AgentBinary(), dir_.Path("cfg")},
        std::map<std::string, std::string>{
            {"SSL_CERT_FILE", ca_file_}, {"TZ", "UTC"}, {"TMPDIR", dir_.Path("staging")}});
  }

  std::string MetricsFile() const { return dir_.Path("metrics/media-plan-agent.prom"); }

  static constexpr std::int64_t kCreated = 1'700'000'000;
  TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<NginxServer> nginx_;
  std::int64_t campaign_ = 0;
};

TEST_F(MetricsEndToEndTest, FiguresOfASyncReachTheNodeExporter) {
  Publish();
  auto agent = StartAgent();
  // The third cycle's start: the first (new plan, two downloads) and the
  // second (unchanged plan, cleanups) have written the file. The agent is
  // stopped before the file is read, so the read never meets a rewrite;
  // the file may still come from a later cycle than the second, so the
  // figures that grow with every cycle are checked for what any later
  // version also shows.
  ASSERT_TRUE(agent->WaitForStdout("msg=\"Main running\" cicle=1", std::chrono::minutes(5))) << agent->Stdout();
  agent->Signal(SIGKILL);
  agent->Wait();

  const std::string p = "media_plan_agent_";
  std::map<std::string, std::string> s = Samples(ReadFile(MetricsFile()));
  const std::map<std::string, std::string> want = {
      {p + "build_info{version=\"1.0.2\"}", "1"},
      {p + "plan_requests_total{outcome=\"new\"}", "1"},
      {p + "plan_requests_total{outcome=\"failed\"}", "0"},
      {p + "plan_id", "77"},
      {p + "plan_created_timestamp_seconds", "1700000000"},
      {p + "media_total{outcome=\"loaded\"}", "2"},
      {p + "media_total{outcome=\"failed\"}", "0"},
      {p + "media_total{outcome=\"exists\"}", "0"},
      {p + "downloaded_bytes_total", "1024"},
      {p + "load_queue_length", "0"},
      {p + "media_files", "2"},
      {p + "media_bytes", "1024"},
      {p + "subplan_files_written_total", "1"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(s[name], value) << name;
  // Every cycle after the first finds the plan unchanged.
  const double unchanged = std::stod(s[p + "plan_requests_total{outcome=\"unchanged\"}"]);
  const double cycles = std::stod(s[p + "cycles_total"]);
  EXPECT_GE(unchanged, 1);
  EXPECT_GE(cycles, 2);
  EXPECT_EQ(cycles, unchanged + 1);
  // Times: the start before the plan, both plan times after it, all recent.
  const double start = std::stod(s[p + "start_time_seconds"]);
  const double success = std::stod(s[p + "last_plan_success_timestamp_seconds"]);
  const double new_plan = std::stod(s[p + "last_new_plan_timestamp_seconds"]);
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_GT(start, now - 600);
  EXPECT_LE(start, new_plan);
  EXPECT_LT(new_plan, success);
  EXPECT_LE(success, now + 1);
  EXPECT_GE(std::stod(s[p + "last_cycle_duration_seconds"]), 0.0);

  if (::access(kNodeExporter, X_OK) != 0) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // Only the textfile collector; its log on standard output, to wait on.
  Subprocess exporter({"/bin/sh", "-c",
                       std::string("exec ") + kNodeExporter + " --web.listen-address=127.0.0.1:" +
                           std::to_string(port) + " --collector.disable-defaults --collector.textfile" +
                           " --collector.textfile.directory=" + dir_.Path("metrics") + " 2>&1"});
  ASSERT_TRUE(exporter.WaitForStdout("Listening on", std::chrono::seconds(60))) << exporter.Stdout();
  Subprocess curl({"/usr/bin/curl", "-sS", "--max-time", "60", "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
  ASSERT_EQ(curl.Wait(std::chrono::seconds(90)), 0) << curl.Stderr();
  const std::map<std::string, std::string> scraped = Samples(curl.Stdout());
  EXPECT_EQ(scraped.count("node_textfile_scrape_error") ? scraped.at("node_textfile_scrape_error") : "<none>", "0")
      << curl.Stdout();
  // The exporter writes the values in its own float form (1.7e+09).
  for (const auto& [name, value] : s) {
    const auto it = scraped.find(name);
    EXPECT_TRUE(it != scraped.end() && std::stod(it->second) == std::stod(value)) << name << " in\n" << curl.Stdout();
  }
  // The exporter reports the file's time, which tells a stale file apart.
  EXPECT_NE(curl.Stdout().find("node_textfile_mtime_seconds{file=\"" + MetricsFile() + "\"}"), std::string::npos)
      << curl.Stdout();
}

}  // namespace
}  // namespace agent
