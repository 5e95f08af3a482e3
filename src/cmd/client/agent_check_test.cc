// Black-box runs of the real agent binary with --check CONFIG: what the
// operator sees, the exit status, and that it changes and sends nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "cmd/client/agent_test.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::AgentBinary;
using testing::Config;
using testing::Count;
using testing::Subprocess;
using testing::TempDir;
using testing::WriteFile;

// The packaged configuration with its state directory moved to dir.
std::string PackagedConfig(const std::string& state) {
  const std::string sample = testing::ReadFile(AGENT_PACKAGING_DIR "/agent.ini");
  return std::regex_replace(sample, std::regex("\nstate = /var/lib/media-plan-agent\n"), "\nstate = " + state + "\n");
}

// The trusted roots are the system's, as under the packaged service.
class AgentCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Path("tmp").c_str(), 0700), 0);
    env_ = {{"TMPDIR", dir_.Path("tmp")}, {"SSL_CERT_FILE", "\x01unset"}, {"SSL_CERT_DIR", "\x01unset"}};
  }
  // Runs --check on a file of this text; returns the exit status.
  int Check(const std::string& text) {
    WriteFile(dir_.Path("cfg"), text);
    agent_ = std::make_unique<Subprocess>(std::vector<std::string>{AgentBinary(), "--check", dir_.Path("cfg")}, env_);
    return agent_->Wait();
  }
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Subprocess> agent_;
};

TEST_F(AgentCheckTest, PackagedConfigurationPasses) {
  EXPECT_EQ(Check(PackagedConfig(dir_.Path("state"))), 0) << agent_->Stdout();
  const std::string out = agent_->Stdout();
  EXPECT_TRUE(std::regex_match(out, std::regex("time=[^ ]+ level=INFO msg=\"Agent settings\" api=https://plans\\.example\\.com/v1 "
                                               "plans=" + dir_.Path("state") + "/plans [^\n]*\n"
                                               "time=[^ ]+ level=INFO msg=\"Check finished\" problems=0\n")))
      << out;
  EXPECT_EQ(agent_->Stderr(), "");
  // Its directories are still to be made, and stay so.
  EXPECT_FALSE(testing::Exists(dir_.Path("state")));
}

// As installed, with the state directory where the package puts it: only
// as root, who may create it (the package test runs it as the service's
// user with the package installed).
TEST_F(AgentCheckTest, PackagedConfigurationAsInstalledPassesForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const bool existed = testing::Exists("/var/lib/media-plan-agent");
  EXPECT_EQ(Check(testing::ReadFile(AGENT_PACKAGING_DIR "/agent.ini")), 0) << agent_->Stdout();
  EXPECT_EQ(testing::Exists("/var/lib/media-plan-agent"), existed);
}

// Each fault is named, a read failure with its line; faults that do not
// depend on the file are found as well; the status is 1.
TEST_F(AgentCheckTest, EveryProblemIsNamedAndTheStatusIsOne) {
  ASSERT_EQ(::mkdir(dir_.Path("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir_.Path("open").c_str(), 0777), 0);
  const std::string good = Config(dir_, "info");
  const std::string no_plans = std::regex_replace(good, std::regex("plans = [^\n]*\n"), "");
  const std::string tmpdir_error = "level=ERROR msg=\"Check failed\" setting=TMPDIR error=\"staging directory " +
                                   dir_.Path("open") + " (TMPDIR): every user may write to it and it has no sticky bit\"\n";
  const struct {
    const char* name;
    std::string text;
    bool open_tmpdir;
    std::vector<std::string> lines;  // each once in the output, in this order
    int problems;
  } cases[] = {
      {"a parse error", "[media]\nplans /srv/plans\n", false,
       {"level=ERROR msg=\"Reading config failed\" path=" + dir_.Path("cfg") +
        " error=\"line 2: key-value delimiter not found: plans /srv/plans\"\n"},
       1},
      {"no plans", no_plans, false,
       {"level=INFO msg=\"Agent settings\" ",
        "level=ERROR msg=\"Check failed\" setting=plans error=\"key plans of section [media] is missing or empty\"\n"},
       1},
      {"an unusable TMPDIR", good, true, {"level=INFO msg=\"Agent settings\" ", tmpdir_error}, 1},
      {"no plans and an unusable TMPDIR", no_plans, true,
       {"setting=plans error=\"key plans of section [media] is missing or empty\"\n", tmpdir_error}, 2},
      {"a parse error and an unusable TMPDIR", "[media]\nplans /srv/plans\n", true,
       {"msg=\"Reading config failed\"", tmpdir_error}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_["TMPDIR"] = c.open_tmpdir ? dir_.Path("open") : dir_.Path("tmp");
    EXPECT_EQ(Check(c.text), 1);
    const std::string out = agent_->Stdout();
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      EXPECT_EQ(Count(out, line), 1) << line << "\n" << out;
      const std::size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "out of order: " << line << "\n" << out;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(Count(out, "msg=\"Check failed\""), c.problems - (c.text == good || c.text == no_plans ? 0 : 1)) << out;
    EXPECT_TRUE(out.ends_with("level=INFO msg=\"Check finished\" problems=" + std::to_string(c.problems) + "\n"))
        << out;
    // Nothing was prepared on the way.
    for (const char* made : {"data", "plans", "files"}) EXPECT_FALSE(testing::Exists(dir_.Path(made))) << made;
  }
}

// The check never contacts the plan service: a listener at the api's
// address has no connection waiting once it has ended.
TEST_F(AgentCheckTest, SendsNoRequest) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string api = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  EXPECT_EQ(Check(Config(dir_, "debug", api)), 0) << agent_->Stdout();
  EXPECT_EQ(Count(agent_->Stdout(), "api=https://" + api + " "), 1) << agent_->Stdout();
  pollfd p{listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection came in";
}

}  // namespace
}  // namespace agent
