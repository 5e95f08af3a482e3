// The real agent as a good citizen of a shared plan service: it obeys a
// 503 answer's Retry-After, and once a loading pass leaves nothing to fetch
// it keeps only the plan client's connection open.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/https_servers.h"
#include "testing/sha512.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::AgentBinary;
using testing::Subprocess;
using testing::TempDir;
using testing::WriteFile;

int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The times (ms since the epoch) of the log lines holding needle; the agent
// runs with TZ=UTC, so each line starts "time=YYYY-MM-DDThh:mm:ss.mmmZ".
std::vector<std::int64_t> LineTimes(const std::string& out, const std::string& needle) {
  std::vector<std::int64_t> times;
  static const std::regex kTime(R"(^time=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{3})Z )");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find(needle) == std::string::npos || !std::regex_search(line, m, kTime)) continue;
    struct tm tm {};
    strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    times.push_back(static_cast<std::int64_t>(timegm(&tm)) * 1000 + std::stoi(m[2].str()));
  }
  return times;
}

// Established TCP connections of process pid to 127.0.0.1:port: its socket
// descriptors matched with the kernel's table of IPv4 connections.
int EstablishedTo(int pid, int port) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char target[64] = {};
      const std::string link = fd_dir + "/" + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  int found = 0;
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, rem, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> rem >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    found += rem == remote && state == "01" && inodes.count(inode) > 0;
  }
  return found;
}

class PolitePollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ClearProxyEnvironment();
    for (const char* d : {"pki", "www", "www/media", "nginx", "scripted", "staging"}) {
      ASSERT_EQ(::mkdir(dir_.Path(d).c_str(), 0755), 0) << d;
    }
    auto pki = testing::MakeTestPki(dir_.Path("pki"));
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = std::make_unique<testing::TestPki>(*pki);
  }

  std::unique_ptr<Subprocess> StartAgent(const std::string& api) {
    WriteFile(dir_.Path("cfg"), "[global]\nloglevel = debug\ndatapath = " + dir_.Path("data") + "\napi = " + api +
                                    "\n[media]\nplans = " + dir_.Path("data/plans") +
                                    "\nfiles = " + dir_.Path("data/files") + "\n");
    return std::make_unique<Subprocess>(
        std::vector<std::string>{AgentBinary(), dir_.Path("cfg")},
        std::map<std::string, std::string>{
            {"SSL_CERT_FILE", pki_->ca_file}, {"TZ", "UTC"}, {"TMPDIR", dir_.Path("staging")}});
  }

  TempDir dir_;
  std::unique_ptr<testing::TestPki> pki_;
};

// Every plan request is answered 503 with Retry-After: 30. After the first
// the agent says once that it slows down, asks nothing for 30 s, then asks
// once.
TEST_F(PolitePollingTest, RetryAfterOf503IsObeyed) {
  auto server = testing::ScriptedServer::Start(*pki_, dir_.Path("scripted"));
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto agent = StartAgent("127.0.0.1:" + std::to_string((*server)->https_port()) +
                          "/status/503?retry_after=30&body=busy&rest=");
  const std::string failed = "msg=\"Mediaplan getting failed\"";
  // The first poll within a cycle, the second 30 s after it.
  ASSERT_TRUE(agent->WaitUntilStdout([&](std::string_view out) { return Count(out, failed) >= 2; },
                                     std::chrono::seconds(75)))
      << agent->Stdout();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  const std::string out = agent->Stdout();
  const std::vector<std::int64_t> polls = LineTimes(out, failed);
  ASSERT_GE(polls.size(), 2u) << out;
  EXPECT_GE(polls[1] - polls[0], 30'000) << out;
  EXPECT_LT(polls[1] - polls[0], 33'000) << out;
  EXPECT_EQ((*server)->Requests().size(), polls.size());
  EXPECT_EQ(Count(out, "level=WARN msg=\"Polling slowed down\" wait=30s reason=Retry-After\n"), 1) << out;
}

// A plan with one media: once it is filed and the pass ended with nothing
// left to fetch, the agent holds one connection to the service, the plan
// client's.
TEST_F(PolitePollingTest, MediaConnectionClosesAfterAPassWithNothingLeft) {
  auto nginx = testing::NginxServer::Start(*pki_, dir_.Path("www"), dir_.Path("nginx"));
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();
  std::random_device rd;
  const std::int64_t campaign = 300'000'000'000 + static_cast<std::int64_t>(rd() % 100'000'000);
  const std::string content(5000, 'm');
  WriteFile(dir_.Path("www/media/m1.bin"), content);
  WriteFile(dir_.Path("www/adverts"), "{\"adverts\":[{\"ID\":1,\"campaign\":" + std::to_string(campaign) +
                                          ",\"hash\":\"" + testing::Sha512Hex(content) + "\",\"url\":\"" +
                                          (*nginx)->Url("/media/m1.bin", "127.0.0.1") + "\"}]}\n");
  WriteFile(dir_.Path("www/mediaplan"),
            "{\"ID\":5,\"created\":1700000000,\"entries\":[{\"start\":1700000600,\"entries\":[1]}]}\n");
  auto agent = StartAgent("127.0.0.1:" + std::to_string((*nginx)->port()));
  // The first pass leaves the queue empty; by the next poll it is long over.
  ASSERT_TRUE(agent->WaitUntilStdout(
      [](std::string_view out) {
        return out.find("msg=\"Mediaplan filled\"") != std::string_view::npos &&
               Count(out, "msg=\"Mediaplan not changed\"") >= 1 &&
               Count(out, "msg=\"Loading finished\" loaded=1 ") >= 1;
      },
      std::chrono::seconds(60)))
      << agent->Stdout();
  EXPECT_EQ(EstablishedTo(agent->pid(), (*nginx)->port()), 1) << agent->Stdout();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace agent
