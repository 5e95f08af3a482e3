// Black-box runs of the real agent binary: exit statuses, the exact lines on
// standard error and standard output, signals and directory preparation.
// The plan service address points at a closed loopback port, so every cycle
// fails its plan request at once and the agent only cycles.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/notify_listener.h"
#include "base/unique_fd.h"
#include "cmd/client/agent_test.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::AgentBinary;
using testing::Subprocess;
using testing::TempDir;
using testing::WriteFile;
using testing::Config;
using testing::Count;

const char kPlainPrefix[] = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";
// The usage line after "Wrong arguments number", as a regular expression.
const char kUsageLine[] = "Usage: media-plan-agent CONFIG \\(or --check CONFIG, -h, --help, --version\\)\n";

TEST(AgentStartTest, ArgumentCount) {
  const std::vector<std::vector<std::string>> cases = {{AgentBinary()}, {AgentBinary(), "a", "b"}};
  for (const auto& argv : cases) {
    Subprocess agent(argv);
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_EQ(agent.Stdout(), "");
    EXPECT_TRUE(std::regex_match(agent.Stderr(), std::regex(std::string(kPlainPrefix) + "Wrong arguments number\n" +
                                                            kUsageLine)))
        << agent.Stderr();
  }
}

// -h, --help and --version only as the single argument, --check only with
// one file after it; everything else is as before: a path to stat, or the
// wrong number of arguments.
TEST(AgentStartTest, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_regex;  // standard output
    std::string err_regex;  // standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: media-plan-agent CONFIG\n(.*\n)*See media-plan-agent\\(8\\)\\.\n", ""},
      {{"-h"}, 0, "Usage: media-plan-agent CONFIG\n(.*\n)*See media-plan-agent\\(8\\)\\.\n", ""},
      {{"--version"}, 0, "media-plan-agent 1\\.0\\.2\n", ""},
      {{"--help", "x"}, 1, "", std::string(kPlainPrefix) + "Wrong arguments number\n" + kUsageLine},
      {{"--version", "--help"}, 1, "", std::string(kPlainPrefix) + "Wrong arguments number\n" + kUsageLine},
      {{"./-h"}, 1, "", std::string(kPlainPrefix) + "Config problem: stat \\./-h: no such file or directory\n"},
      {{"--Help"}, 1, "", std::string(kPlainPrefix) + "Config problem: stat --Help: no such file or directory\n"},
      // --check takes exactly one file after it.
      {{"--check"}, 1, "", std::string(kPlainPrefix) + "Wrong arguments number\n" + kUsageLine},
      {{"--check", "a", "b"}, 1, "", std::string(kPlainPrefix) + "Wrong arguments number\n" + kUsageLine},
      {{"./--check"}, 1, "", std::string(kPlainPrefix) + "Config problem: stat \\./--check: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {AgentBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess agent(argv);
    EXPECT_EQ(agent.Wait(), c.status) << c.args[0];
    EXPECT_TRUE(std::regex_match(agent.Stdout(), std::regex(c.out_regex))) << agent.Stdout();
    EXPECT_TRUE(std::regex_match(agent.Stderr(), std::regex(c.err_regex))) << agent.Stderr();
  }
}

// A mistyped section or key is named once at WARN right after the start
// line; its value never shows.
TEST(AgentStartTest, UnknownNamesAreWarnedAfterTheStartLine) {
  TempDir dir;
  WriteFile(dir.Path("cfg"), Config(dir, "debug") + "apii = s3cret\n[globl]\npassword = s3cret\n");
  Subprocess agent({AgentBinary(), dir.Path("cfg")});
  ASSERT_TRUE(agent.WaitForStdout("msg=\"Main running\""));
  agent.Signal(SIGKILL);
  agent.Wait();
  const std::string out = agent.Stdout();
  EXPECT_TRUE(std::regex_search(out, std::regex("msg=\"Starting agent\"[^\n]*\n"
                                                "[^\n]* msg=\"Agent settings\"[^\n]*\n"
                                                "[^\n]* level=WARN msg=\"Unknown config section\" section=globl\n"
                                                "[^\n]* level=WARN msg=\"Unknown config key\" section=media key=apii\n")))
      << out;
  EXPECT_EQ(Count(out, "s3cret"), 0) << out;
}

TEST(AgentStartTest, ConfigurationFailuresGoToStandardError) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("adir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  struct Case {
    std::string file_text;  // written to dir/cfg unless empty
    std::string arg;
    std::string want;  // standard error after the date prefix
  } cases[] = {
      {"", "", "Config problem: stat : no such file or directory\n"},
      {"", dir.Path("missing"), "Config problem: stat " + dir.Path("missing") + ": no such file or directory\n"},
      {"", dir.Path("adir"),
       "Fail to read " + dir.Path("adir") + ": BOM: read " + dir.Path("adir") + ": is a directory\n"},
      // Refused without waiting for a writer.
      {"", dir.Path("fifo"), "Fail to read " + dir.Path("fifo") + ": open " + dir.Path("fifo") + ": not a regular file\n"},
      {"plans /srv/plans\n", dir.Path("cfg"),
       "Fail to read " + dir.Path("cfg") + ": line 1: key-value delimiter not found: plans /srv/plans\n"},
      {"# a\n  =x\n", dir.Path("cfg"), "Fail to read " + dir.Path("cfg") + ": line 2: empty key name: =x\n"},
      {"[media\n", dir.Path("cfg"), "Fail to read " + dir.Path("cfg") + ": line 1: unclosed section: [media\n"},
      {"[]", dir.Path("cfg"), "Fail to read " + dir.Path("cfg") + ": line 1: empty section name\n"},
      {"\"\" = v\n", dir.Path("cfg"),
       "Fail to read " + dir.Path("cfg") + ": line 1: error creating new key: empty key name\n"},
      {"\"open = v\n", dir.Path("cfg"),
       "Fail to read " + dir.Path("cfg") + ": line 1: missing closing key quote: \"open = v\n"},
      {"a = \"\"\"x\ny", dir.Path("cfg"),
       "Fail to read " + dir.Path("cfg") + ": line 1: missing closing key quote from \"\\\"\\\"\\\"x\" to \"y\"\n"},
      // Bad download limits: the mapping's message.
      {"[media]\nmaxrate = -1\n", dir.Path("cfg"),
       "Fail to map: line 2: maxrate = \"-1\": not a whole number of bytes per second\n"},
      {"[media]\nwindow = 25:00-06:00\n", dir.Path("cfg"),
       "Fail to map: line 2: window = \"25:00-06:00\": 25:00 is not a time of day (00:00 to 23:59)\n"},
  };
  for (const auto& c : cases) {
    if (!c.file_text.empty()) WriteFile(dir.Path("cfg"), c.file_text);
    Subprocess agent({AgentBinary(), c.arg});
    EXPECT_EQ(agent.Wait(), 1) << c.want;
    EXPECT_EQ(agent.Stdout(), "");
    const std::string err = agent.Stderr();
    EXPECT_TRUE(std::regex_search(err, std::regex(std::string("^") + kPlainPrefix)) && err.substr(20) == c.want)
        << "got: " << err << "want: " << c.want;
  }
}

TEST(AgentStartTest, UnreadableConfigurationFileAsUnprivilegedUser) {
  if (::access("/usr/bin/setpriv", X_OK) != 0 || geteuid() != 0) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  WriteFile(dir.Path("cfg"), "[global]\n");
  ASSERT_EQ(::chmod(dir.Path("cfg").c_str(), 0), 0);
  Subprocess agent({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", AgentBinary(),
                    dir.Path("cfg")});
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_EQ(agent.Stderr().substr(20),
            "Fail to read " + dir.Path("cfg") + ": open " + dir.Path("cfg") + ": permission denied\n");
}

// One agent per loglevel, all running at once; each stops on SIGTERM after
// its first plan request has failed (the ERROR line shows at every level).
TEST(AgentStartTest, ThresholdFromLoglevel) {
  struct Case {
    std::string loglevel;
    bool starting, debug, warn;
  } cases[] = {
      {"debug", true, true, true},    {"info", true, false, true},   {"warning", false, false, true},
      {"error", false, false, false}, {"warn", true, false, true},   {"WARNING", true, false, true},
      {"Debug", true, false, true},   {"", true, false, true},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Subprocess>> agents;
  for (const auto& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    WriteFile(dirs.back()->Path("cfg"), Config(*dirs.back(), c.loglevel));
    agents.push_back(std::make_unique<Subprocess>(std::vector<std::string>{AgentBinary(), dirs.back()->Path("cfg")}));
  }
  for (std::size_t i = 0; i < agents.size(); ++i) {
    ASSERT_TRUE(agents[i]->WaitForStdout("msg=\"HTTP request failed\"")) << cases[i].loglevel;
  }
  for (auto& agent : agents) agent->Signal(SIGTERM);
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const Case& c = cases[i];
    Subprocess& agent = *agents[i];
    EXPECT_EQ(agent.Wait(), 0) << c.loglevel;
    const std::string out = agent.Stdout();
    const std::string loglevel_attr = c.loglevel.empty() ? "\"\"" : c.loglevel;
    EXPECT_EQ(Count(out, "msg=\"Starting agent\" version=1.0.2 type=test loglevel=" + loglevel_attr + "\n"),
              c.starting ? 1 : 0)
        << c.loglevel << "\n" << out;
    EXPECT_EQ(Count(out, "msg=Stopped\n"), c.starting ? 1 : 0) << c.loglevel;
    EXPECT_EQ(Count(out, "level=DEBUG") > 0, c.debug) << c.loglevel;
    EXPECT_EQ(Count(out, "level=WARN msg=\"Mediaplan getting failed\"") > 0, c.warn) << c.loglevel;
    EXPECT_GE(Count(out, "level=ERROR msg=\"HTTP request failed\" method=GET URL=https://127.0.0.1:9/mediaplan"), 1);
    EXPECT_EQ(agent.Stderr(), "");
  }
}

TEST(AgentStartTest, TimeZoneOfTheLines) {
  struct Case {
    const char* tz;
    const char* suffix;
  } cases[] = {{"UTC", "Z level=INFO msg=\"Starting agent\""},
               {"<+02>-2", "+02:00 level=INFO msg=\"Starting agent\""}};
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.Path("cfg"), Config(dir, "info"));
    Subprocess agent({AgentBinary(), dir.Path("cfg")}, {{"TZ", c.tz}});
    ASSERT_TRUE(agent.WaitForStdout("Starting agent"));
    agent.Signal(SIGKILL);
    agent.Wait();
    EXPECT_TRUE(std::regex_search(agent.Stdout(),
                                  std::regex(std::string("^time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}") +
                                             std::regex_replace(c.suffix, std::regex("[+\"]"), "\\$&"))))
        << agent.Stdout();
  }
}

class AgentSignalTest : public ::testing::Test {
 protected:
  void Start(const std::string& loglevel = "debug") {
    WriteFile(dir_.Path("cfg"), Config(dir_, loglevel));
    agent_ = std::make_unique<Subprocess>(std::vector<std::string>{AgentBinary(), dir_.Path("cfg")});
  }
  TempDir dir_;
  std::unique_ptr<Subprocess> agent_;
};

TEST_F(AgentSignalTest, TerminateDuringThePauseStopsAtOnce) {
  Start();
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Cicle finished\""));
  agent_->Signal(SIGTERM);
  agent_->Signal(SIGTERM);  // a second one changes nothing
  EXPECT_EQ(agent_->Wait(), 0);
  const std::string out = agent_->Stdout();
  EXPECT_EQ(Count(out, "msg=\"Main running\""), 1) << out;
  EXPECT_EQ(Count(out, "msg=\"Signal received\" signal=terminated"), 1) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("msg=\"Exiting singnal handler\"\n.*msg=\"Exiting main loop\"\n"
                                                ".*msg=Stopped\n$")))
      << out;
}

TEST_F(AgentSignalTest, HangupAfterInterruptHasNoEffect) {
  Start();
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Cicle finished\""));
  agent_->Signal(SIGINT);
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Exiting singnal handler\""));
  agent_->Signal(SIGHUP);
  agent_->Signal(SIGHUP);
  EXPECT_EQ(agent_->Wait(), 0);
  const std::string out = agent_->Stdout();
  EXPECT_EQ(Count(out, "signal=interrupt"), 1);
  EXPECT_EQ(Count(out, "hangup"), 0);
  EXPECT_EQ(Count(out, "Re-read configs"), 0);
  EXPECT_EQ(Count(out, "msg=Stopped"), 1);
}

// SIGHUP and SIGTERM back to back, whatever the watcher is doing when they
// come: the stop is never lost behind the reload. One agent per pair.
TEST_F(AgentSignalTest, HangupThenTerminateBackToBackAlwaysStops) {
  WriteFile(dir_.Path("cfg"), Config(dir_, "debug"));
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Subprocess agent({AgentBinary(), dir_.Path("cfg")});
    ASSERT_TRUE(agent.WaitForStdout("msg=\"Main running\""));
    agent.Signal(SIGHUP);
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(std::chrono::seconds(30)), 0) << agent.Stdout();
    const std::string out = agent.Stdout();
    EXPECT_TRUE(std::regex_search(out, std::regex("msg=\"Exiting main loop\"\n.*msg=Stopped\n$"))) << out;
    EXPECT_EQ(Count(out, "level=ERROR msg=\"Reading config failed\""), 0) << out;
  }
}

// A FIFO put in place of the configuration file holds neither a reload nor
// a stop: the reload refuses it at once with its usual ERROR, and the stop
// that follows, or comes with it, ends the agent with status 0.
TEST_F(AgentSignalTest, FifoAsTheConfigurationDoesNotBlockAStop) {
  for (const bool wait_for_reload : {true, false}) {
    SCOPED_TRACE(wait_for_reload ? "stop after the refused reload" : "stop right behind the reload");
    TempDir dir;
    const std::string cfg = dir.Path("cfg");
    WriteFile(cfg, Config(dir, "debug"));
    Subprocess agent({AgentBinary(), cfg});
    ASSERT_TRUE(agent.WaitForStdout("msg=\"Main running\""));
    ASSERT_EQ(::unlink(cfg.c_str()), 0);
    ASSERT_EQ(::mkfifo(cfg.c_str(), 0644), 0);
    agent.Signal(SIGHUP);
    const std::string refused =
        "level=ERROR msg=\"Reading config failed\" path=" + cfg + " error=\"open " + cfg + ": not a regular file\"\n";
    if (wait_for_reload) {
      ASSERT_TRUE(agent.WaitForStdout(refused));
    }
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(std::chrono::seconds(30)), 0) << agent.Stdout();
    const std::string out = agent.Stdout();
    EXPECT_TRUE(std::regex_search(out, std::regex("msg=\"Exiting main loop\"\n.*msg=Stopped\n$"))) << out;
    // Right behind the stop the reload may not have begun at all.
    EXPECT_EQ(Count(out, refused), wait_for_reload ? 1 : std::min(Count(out, refused), 1)) << out;
    EXPECT_EQ(Count(out, "level=ERROR msg=\"Reading config failed\""), Count(out, refused)) << out;
  }
}

// A reload of a broken file is one ERROR naming the file and the line; the
// agent cycles on with the configuration in force, the metrics file shows
// the failure, and a later good reload takes effect.
TEST_F(AgentSignalTest, FailedReloadKeepsTheAgentRunningUntilAGoodOne) {
  const std::string prom = dir_.Path("agent.prom");
  const std::string good =
      std::regex_replace(Config(dir_, "debug"), std::regex("\\[media\\]"), "metrics = " + prom + "\n[media]");
  const auto gauge = [&] {
    std::smatch m;
    const std::string text = testing::ReadFile(prom);
    return std::regex_search(text, m, std::regex("\nmedia_plan_agent_config_last_reload_successful (\\d)\n"))
               ? m.str(1)
               : "-";
  };
  WriteFile(dir_.Path("cfg"), good);
  agent_ = std::make_unique<Subprocess>(std::vector<std::string>{AgentBinary(), dir_.Path("cfg")});
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Main running\" cicle=6"));
  EXPECT_EQ(gauge(), "1");

  // A typo on line 4, then the file gone altogether.
  WriteFile(dir_.Path("cfg"), std::regex_replace(good, std::regex("datapath = "), "datapath "));
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Reading config failed\""));
  // The cycle after the one the reload came in has written the gauge.
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Main running\" cicle=2"));
  EXPECT_EQ(gauge(), "0");
  ASSERT_EQ(::unlink(dir_.Path("cfg").c_str()), 0);
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(agent_->WaitForStdout("no such file or directory"));

  WriteFile(dir_.Path("cfg"), std::regex_replace(good, std::regex("127\\.0\\.0\\.1:9"), "127.0.0.1:7"));
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(agent_->WaitForStdout("URL=https://127.0.0.1:7/mediaplan"));
  // The stop comes at the next cycle start, after this cycle's metrics.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  EXPECT_EQ(gauge(), "1");
  const std::string out = agent_->Stdout();
  const std::string path = dir_.Path("cfg");
  EXPECT_EQ(Count(out, "level=ERROR msg=\"Reading config failed\" path=" + path +
                           " error=\"line 4: key-value delimiter not found: datapath " + dir_.Path("data") + "\"\n"),
            1)
      << out;
  EXPECT_EQ(Count(out, "level=ERROR msg=\"Reading config failed\" path=" + path + " error=\"stat " + path +
                           ": no such file or directory\"\n"),
            1)
      << out;
  EXPECT_EQ(Count(out, "level=ERROR"), Count(out, "msg=\"HTTP request failed\"") + 2) << out;
  // The old address until the good reload, the new one only after it.
  const std::size_t good_reload = out.rfind("msg=\"Re-read configs\"");
  EXPECT_GT(out.find("URL=https://127.0.0.1:7/"), good_reload);
  EXPECT_EQ(Count(out, "msg=Stopped"), 1);
}

// The line after "Starting agent" says what the agent talks to, with the
// secrets of the api and the proxy hidden.
TEST_F(AgentSignalTest, SettingsLineHidesSecrets) {
  WriteFile(dir_.Path("cfg"),
            Config(dir_, "info", "agent:s3cret@plans.invalid/v1") + "maxrate = 2048\nwindow = 22:00-6:00\n");
  agent_ = std::make_unique<Subprocess>(std::vector<std::string>{AgentBinary(), dir_.Path("cfg")},
                                        std::map<std::string, std::string>{
                                            {"HTTPS_PROXY", "http://bob:s3cret@127.0.0.1:9"},
                                            {"TMPDIR", dir_.Path("staging")},
                                            {"SSL_CERT_FILE", dir_.Path("ca.pem")},
                                            {"SSL_CERT_DIR", ""}});
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Mediaplan getting failed\""));
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  const std::string out = agent_->Stdout();
  EXPECT_TRUE(std::regex_search(out, std::regex("msg=\"Starting agent\"[^\n]*\n[^\n]* msg=\"Agent settings\" ")))
      << out;
  EXPECT_EQ(Count(out, " level=INFO msg=\"Agent settings\" api=https://agent:xxxxx@plans.invalid/v1 plans=" +
                           dir_.Path("plans") + " files=" + dir_.Path("files") + " staging=" + dir_.Path("staging") +
                           " proxy=http://bob:xxxxx@127.0.0.1:9 roots=\"SSL_CERT_FILE=" + dir_.Path("ca.pem") +
                           "\" maxrate=2048 window=22:00-06:00\n"),
            1)
      << out;
  EXPECT_EQ(Count(out, "s3cret"), 0) << out;
}

TEST_F(AgentSignalTest, HangupChangesTheAddressOfTheNextRequest) {
  Start();
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Cicle finished\""));
  WriteFile(dir_.Path("cfg"), Config(dir_, "debug", "127.0.0.1:7"));
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(agent_->WaitForStdout("URL=https://127.0.0.1:7/mediaplan"));
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  const std::string out = agent_->Stdout();
  EXPECT_EQ(Count(out, "msg=\"Re-read configs\""), 1);
  // The threshold stays as it was set at start-up.
  EXPECT_GT(Count(out, "level=DEBUG"), 0);
}

// The metrics key follows the file on a reload: a new path is written from
// the next cycle end on, a removed key stops the writing. A path that
// cannot be written is warned about once, and the agent cycles on.
TEST_F(AgentSignalTest, MetricsFileFollowsTheKeyOverReloads) {
  const std::string base = Config(dir_, "debug");
  const auto with_metrics = [&](const std::string& path) {
    return std::regex_replace(base, std::regex("\\[media\\]"), "metrics = " + path + "\n[media]");
  };
  const auto cycles = [&](const std::string& path) {
    std::smatch m;
    const std::string text = testing::ReadFile(path);
    return std::regex_search(text, m, std::regex("\nmedia_plan_agent_cycles_total (\\d+)\n")) ? m.str(1) : "-";
  };
  // A regular file where the directory should be: nothing to create, and
  // the writing fails.
  WriteFile(dir_.Path("file"), "x");
  WriteFile(dir_.Path("cfg"), with_metrics(dir_.Path("file/m.prom")));
  agent_ = std::make_unique<Subprocess>(std::vector<std::string>{AgentBinary(), dir_.Path("cfg")});
  // Written after "Cicle finished", at the very end of the cycle.
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Metrics writing failed\""));

  WriteFile(dir_.Path("cfg"), with_metrics(dir_.Path("a.prom")));
  agent_->Signal(SIGHUP);
  // Cycle 2 ends after the reload; cycle 3's start shows it has (and
  // cycle 3, which fails at once, may have ended too).
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Main running\" cicle=1"));
  const std::string written = cycles(dir_.Path("a.prom"));
  EXPECT_TRUE(written == "2" || written == "3") << written;

  WriteFile(dir_.Path("cfg"), base);
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Main running\" cicle=2"));
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  // The reload came during cycle 3 or its pause: the file was written for
  // cycle 2 and perhaps 3, never after the key was gone.
  const std::string last = cycles(dir_.Path("a.prom"));
  EXPECT_TRUE(last == "2" || last == "3") << last;
  EXPECT_EQ(Count(agent_->Stdout(), "level=WARN msg=\"Metrics writing failed\" path=" + dir_.Path("file/m.prom") +
                                        " error=\"create " + dir_.Path("file/.m.prom.XXXXXX") +
                                        ": not a directory\"\n"),
            1)
      << agent_->Stdout();
  EXPECT_EQ(Count(agent_->Stdout(), "Metrics writing failed"), 1);
  EXPECT_EQ(Count(agent_->Stdout(), "msg=\"Re-read configs\""), 2);
}

// The metrics file's directory is made at start-up like the data
// directories, and on a reload that moves the file; build_info carries the
// version of the package the binary was built for.
TEST_F(AgentSignalTest, MetricsDirectoryIsMadeAndBuildInfoCarriesThePackageVersion) {
  const std::string base = Config(dir_, "debug");
  const auto with_metrics = [&](const std::string& path) {
    return std::regex_replace(base, std::regex("\\[media\\]"), "metrics = " + path + "\n[media]");
  };
  WriteFile(dir_.Path("cfg"), with_metrics(dir_.Path("metrics/deep/agent.prom")));
  agent_ = std::make_unique<Subprocess>(std::vector<std::string>{AgentBinary(), dir_.Path("cfg")});
  // The first write comes before the first cycle.
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Main running\""));
  EXPECT_NE(testing::ReadFile(dir_.Path("metrics/deep/agent.prom"))
                .find("\nmedia_plan_agent_build_info{version=\"" AGENT_PACKAGE_VERSION "\"} 1\n"),
            std::string::npos)
      << testing::ReadFile(dir_.Path("metrics/deep/agent.prom"));

  WriteFile(dir_.Path("cfg"), with_metrics(dir_.Path("moved/agent.prom")));
  agent_->Signal(SIGHUP);
  // The first cycle to start after the reload has ended, and with it its
  // write, when the one after it starts.
  ASSERT_TRUE(agent_->WaitUntilStdout([](std::string_view out) {
    const std::size_t reload = out.find("msg=\"Re-read configs\"");
    if (reload == std::string_view::npos) return false;
    const std::size_t first = out.find("msg=\"Main running\"", reload);
    return first != std::string_view::npos && out.find("msg=\"Main running\"", first + 1) != std::string_view::npos;
  }));
  EXPECT_TRUE(testing::Exists(dir_.Path("moved/agent.prom")));
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  EXPECT_EQ(Count(agent_->Stdout(), "Directory preparing failed"), 0) << agent_->Stdout();
  EXPECT_EQ(Count(agent_->Stdout(), "Metrics writing failed"), 0) << agent_->Stdout();
}

// A reload that moves the plans and media directories creates the new
// ones, as start-up does, before the next cycle uses them.
TEST_F(AgentSignalTest, ReloadToNewDirectoriesCreatesThem) {
  Start();
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Cicle finished\""));
  WriteFile(dir_.Path("cfg"), "[global]\nloglevel = debug\napi = 127.0.0.1:9\ndatapath = " + dir_.Path("data") +
                                  "\n[media]\nplans = " + dir_.Path("moved/plans") + "\nfiles = " +
                                  dir_.Path("moved/files") + "\n");
  agent_->Signal(SIGHUP);
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Re-read configs\""));
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Main running\" cicle=6"));
  for (const char* p : {"moved/plans", "moved/files"}) {
    struct stat st {};
    EXPECT_EQ(::stat(dir_.Path(p).c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
  }
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  EXPECT_EQ(Count(agent_->Stdout(), "Directory preparing failed"), 0) << agent_->Stdout();
}

TEST_F(AgentSignalTest, MissingNestedDirectoriesAreCreatedBeforeTheFirstCycle) {
  WriteFile(dir_.Path("cfg"), "[global]\nloglevel = debug\napi = 127.0.0.1:9\ndatapath = " + dir_.Path("d/1/2") +
                                  "\n[media]\nplans = " + dir_.Path("d/p/q") + "\nfiles = " + dir_.Path("f/g") + "\n");
  agent_ = std::make_unique<Subprocess>(std::vector<std::string>{AgentBinary(), dir_.Path("cfg")});
  ASSERT_TRUE(agent_->WaitForStdout("msg=\"Main running\""));
  for (const char* p : {"d/1/2", "d/p/q", "f/g"}) {
    struct stat st {};
    EXPECT_EQ(::stat(dir_.Path(p).c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
  }
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
}

TEST_F(AgentSignalTest, RegularFileInADirectoryPathStopsTheStart) {
  WriteFile(dir_.Path("file"), "x");
  WriteFile(dir_.Path("cfg"), "[global]\nloglevel = debug\napi = 127.0.0.1:9\ndatapath = " + dir_.Path("d") +
                                  "\n[media]\nplans = " + dir_.Path("file/plans") + "\nfiles = " + dir_.Path("f") + "\n");
  agent_ = std::make_unique<Subprocess>(std::vector<std::string>{AgentBinary(), dir_.Path("cfg")});
  EXPECT_EQ(agent_->Wait(), 1);
  const std::string out = agent_->Stdout();
  EXPECT_EQ(Count(out, "level=ERROR msg=\"Directory preparing failed\" path=" + dir_.Path("file/plans") +
                           " error=\"stat " + dir_.Path("file/plans") + ": not a directory\"\n"),
            1)
      << out;
  EXPECT_EQ(Count(out, "Main running"), 0);
}

// The staging directory (TMPDIR) is prepared after the data directories: a
// missing one is made, private, and the agent cycles; a regular file there,
// or a directory every user may write to without the sticky bit, stops the
// start with an error that names TMPDIR and the path.
TEST_F(AgentSignalTest, StagingDirectoryIsCheckedAtStartUp) {
  const struct {
    const char* name;
    bool file;        // a regular file at the path
    mode_t mode;      // else a directory of this mode; 0: missing
    std::string reason;  // empty: the agent starts
  } cases[] = {
      {"missing", false, 0, ""},
      {"a regular file", true, 0, "not a directory"},
      {"open to all without the sticky bit", false, 0777, "every user may write to it and it has no sticky bit"},
  };
  WriteFile(dir_.Path("cfg"), Config(dir_, "debug"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string staging = dir_.Path(std::string("staging-") + (c.file ? "file" : std::to_string(c.mode)));
    if (c.file) WriteFile(staging, "x");
    if (c.mode != 0) {
      ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(staging.c_str(), c.mode), 0);
    }
    Subprocess agent({AgentBinary(), dir_.Path("cfg")}, {{"TMPDIR", staging}});
    if (c.reason.empty()) {
      ASSERT_TRUE(agent.WaitForStdout("msg=\"Main running\""));
      struct stat st {};
      ASSERT_EQ(::stat(staging.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(), 0);
      continue;
    }
    EXPECT_EQ(agent.Wait(), 1);
    const std::string out = agent.Stdout();
    EXPECT_EQ(Count(out, "level=ERROR msg=\"Directory preparing failed\" path=" + staging +
                             " error=\"staging directory " + staging + " (TMPDIR): " + c.reason + "\"\n"),
              1)
        << out;
    EXPECT_EQ(Count(out, "Main running"), 0);
  }
}

using testing::NotifyListener;

TEST(AgentNotifyTest, ReadyThenAliveThenStoppingUnderAServiceManager) {
  TempDir dir;
  NotifyListener manager(dir.Path("notify"));
  ASSERT_TRUE(manager.bound());
  WriteFile(dir.Path("cfg"), Config(dir, "debug"));
  Subprocess agent({AgentBinary(), dir.Path("cfg")}, {{"NOTIFY_SOCKET", dir.Path("notify")}});
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  ASSERT_TRUE(agent.WaitForStdout("msg=\"Cicle finished\""));
  agent.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(agent.Wait(), 0);
}

// Outside a service manager, or with a socket nobody listens on, the agent
// runs and stops as ever.
TEST(AgentNotifyTest, UnreachableNotifySocketChangesNothing) {
  TempDir dir;
  WriteFile(dir.Path("cfg"), Config(dir, "debug"));
  Subprocess agent({AgentBinary(), dir.Path("cfg")}, {{"NOTIFY_SOCKET", dir.Path("nobody")}});
  ASSERT_TRUE(agent.WaitForStdout("msg=\"Cicle finished\""));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_EQ(agent.Stderr(), "");
  EXPECT_EQ(Count(agent.Stdout(), "msg=Stopped"), 1);
}

}  // namespace
}  // namespace agent
