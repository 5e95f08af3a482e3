#include "client/config/config.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::config {
namespace {

using agent::testing::TempDir;
using agent::testing::WriteFile;

// Every field read and held as text on one line, so a mismatch shows the
// whole record. The fields that follow the file on a reload (metrics,
// maxrate, window) have tests of their own.
std::string Show(const AppConfig& c) {
  return "type=" + c.global.type + " loglevel=" + c.global.loglevel +
         " datapath=" + c.global.datapath + " api=" + c.global.api +
         " flipped=" + (c.media.flipped ? "true" : "false") + " resolution=" + c.media.resolution +
         " plans=" + c.media.plans + " files=" + c.media.files + " flags=" + c.media.flags;
}

AppConfig Filled() {
  AppConfig c;
  c.global.type = "T";
  c.global.loglevel = "debug";
  c.global.datapath = "/d";
  c.global.api = "api.old";
  c.media.flipped = true;
  c.media.resolution = "R";
  c.media.plans = "/p";
  c.media.files = "/f";
  c.media.flags = "F";
  return c;
}

// Backslashes the characters that POSIX extended regular expressions treat
// specially, so a path matches itself.
std::string Literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallConfigForTest(AppConfig()); }

  LoadResult LoadText(const std::string& text, const AppConfig& base = AppConfig()) {
    WriteFile(path_, text);
    return LoadConfig(path_, base);
  }

  TempDir dir_;
  const std::string path_ = dir_.Path("agent.ini");
};

TEST_F(ConfigTest, MapsSectionsOntoTheRecord) {
  struct Case {
    std::string text;
    AppConfig base;
    std::string want;
  };
  const std::string kEmpty = Show(AppConfig());
  const std::string kFilled = Show(Filled());
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF# nothing\n\n; here\n", AppConfig(), kEmpty},
      {"[global]\ntype = kiosk\nloglevel = debug\ndatapath = /var/agent\napi = api.example:8443\n"
       "[media]\nflipped = true\nresolution = 1920x1080\nplans = /var/agent/plans\n"
       "files = /var/agent/files\nflags = a,b\n",
       AppConfig(),
       "type=kiosk loglevel=debug datapath=/var/agent api=api.example:8443 flipped=true "
       "resolution=1920x1080 plans=/var/agent/plans files=/var/agent/files flags=a,b"},
      // Names are case-sensitive and untrimmed; other sections are ignored.
      {"[ global ]\napi = a\n[Global]\napi = b\n[global]\nAPI = c\n[other]\napi = d\n", AppConfig(),
       kEmpty},
      // The default section is never mapped, not even as a fallback.
      {"api = x\nfiles = y\n[global]\n[media]\n", AppConfig(), kEmpty},
      // Repeated sections merge and the last value of a key wins.
      {"[media]\nplans = /1\nfiles = /f\n[global]\n[media]\nplans = /2\n", AppConfig(),
       "type= loglevel= datapath= api= flipped=false resolution= plans=/2 files=/f flags="},
      // References: default section, same section, unresolvable.
      {"root = /srv/agent\n[media]\nfiles = %(root)s/files\nplans = %(files)s/../plans\n",
       AppConfig(),
       "type= loglevel= datapath= api= flipped=false resolution= "
       "plans=/srv/agent/files/../plans files=/srv/agent/files flags="},
      {"[media]\nfiles = %(root)s/files\n[other]\nroot = /x\n", AppConfig(),
       "type= loglevel= datapath= api= flipped=false resolution= plans= files=%(root)s/files "
       "flags="},
      // Absent and empty values leave the field as it was.
      {"[global]\napi =\ntype = ''\n[media]\nplans = # none\n", Filled(), kFilled},
      {"[media]\nflipped = \n", Filled(), kFilled},
      {"", Filled(), kFilled},
      // A boolean resolves references and is read exactly as written.
      {"on = yes\n[media]\nflipped = %(on)s\n", AppConfig(),
       "type= loglevel= datapath= api= flipped=true resolution= plans= files= flags="},
      {"[media]\nflipped = \"off \"\n", Filled(), kFilled},
      {"[media]\nflipped = off\n", Filled(),
       "type=T loglevel=debug datapath=/d api=api.old flipped=false resolution=R plans=/p files=/f "
       "flags=F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    LoadResult r = LoadText(c.text, c.base);
    ASSERT_NE(r.config, nullptr) << r.error.message();
    EXPECT_EQ(Show(*r.config), c.want);
  }
}

TEST_F(ConfigTest, BooleanWords) {
  const char* kTrue[] = {"1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  const char* kFalse[] = {"0", "f", "F", "n", "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  const char* kNeither[] = {"Y", "N", "enabled", "tRUE", "yES", "2", "-1", "oN", "\"\"", "true!"};
  AppConfig flipped;
  flipped.media.flipped = true;
  for (const char* w : kTrue) {
    LoadResult r = LoadText(std::string("[media]\nflipped = ") + w + "\n");
    ASSERT_NE(r.config, nullptr);
    EXPECT_TRUE(r.config->media.flipped) << w;
  }
  for (const char* w : kFalse) {
    LoadResult r = LoadText(std::string("[media]\nflipped = ") + w + "\n", flipped);
    ASSERT_NE(r.config, nullptr);
    EXPECT_FALSE(r.config->media.flipped) << w;
  }
  for (const char* w : kNeither) {
    for (const bool before : {false, true}) {
      AppConfig base;
      base.media.flipped = before;
      LoadResult r = LoadText(std::string("[media]\nflipped = ") + w + "\n", base);
      ASSERT_NE(r.config, nullptr);
      EXPECT_EQ(r.config->media.flipped, before) << w;
    }
  }
}

TEST_F(ConfigTest, LoadErrors) {
  const std::string missing = dir_.Path("missing.ini");
  LoadResult r = LoadConfig(missing, AppConfig());
  EXPECT_EQ(r.config, nullptr);
  EXPECT_EQ(r.stage, Stage::kStat);
  EXPECT_EQ(r.error.message(), "stat " + missing + ": no such file or directory");

  r = LoadConfig(dir_.path(), AppConfig());
  EXPECT_EQ(r.config, nullptr);
  EXPECT_EQ(r.stage, Stage::kRead);
  EXPECT_EQ(r.error.message(), "BOM: read " + dir_.path() + ": is a directory");

  r = LoadText("[media]\nplans /srv/plans\n");
  EXPECT_EQ(r.config, nullptr);
  EXPECT_EQ(r.stage, Stage::kRead);
  EXPECT_EQ(r.error.message(), "line 2: key-value delimiter not found: plans /srv/plans");

  r = LoadText("[media]\nplans = /p\nmaxrate = 1M\n");
  EXPECT_EQ(r.config, nullptr);
  EXPECT_EQ(r.stage, Stage::kMap);
  EXPECT_EQ(r.error.message(), "line 3: maxrate = \"1M\": not a whole number of bytes per second");

  // A relative path is taken against the working directory.
  r = LoadConfig("agent-no-such-config.ini", AppConfig());
  EXPECT_EQ(r.error.message(), "stat agent-no-such-config.ini: no such file or directory");

  if (geteuid() == 0) GTEST_SKIP() << "root reads files regardless of permissions";
  WriteFile(path_, "[global]\napi = x\n");
  ASSERT_EQ(chmod(path_.c_str(), 0), 0);
  r = LoadConfig(path_, AppConfig());
  EXPECT_EQ(r.config, nullptr);
  EXPECT_EQ(r.stage, Stage::kRead);
  EXPECT_EQ(r.error.message(), "open " + path_ + ": permission denied");
}

TEST_F(ConfigTest, ReloadKeepsWhatTheFileNoLongerSets) {
  SetConfigPath(path_);
  WriteFile(path_,
            "[global]\ntype = a\nloglevel = info\ndatapath = /d\napi = one\n"
            "[media]\nflipped = yes\nresolution = r\nplans = /p\nfiles = /f\nflags = x\n");
  ReadConfig(true);
  const std::shared_ptr<const AppConfig> first = Config();
  EXPECT_EQ(Show(*first),
            "type=a loglevel=info datapath=/d api=one flipped=true resolution=r plans=/p files=/f "
            "flags=x");

  // Keys removed or emptied, a section gone, an unknown boolean word.
  WriteFile(path_, "[media]\nflipped = Y\nplans =\nfiles = /f2\n");
  ReadConfig(false);
  EXPECT_EQ(Show(*Config()),
            "type=a loglevel=info datapath=/d api=one flipped=true resolution=r plans=/p "
            "files=/f2 flags=x");
  // A holder of the earlier record still sees it unchanged.
  EXPECT_EQ(first->media.files, "/f");
}

// Unlike the other keys, "metrics" follows the file on a reload: a removed
// or emptied key turns the metrics file off.
TEST_F(ConfigTest, MetricsKeyIsSetChangedAndDroppedWithTheFile) {
  AppConfig base = Filled();
  base.global.metrics = "/old.prom";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[global]\nmetrics = /new.prom\n", "/new.prom"},
      {"dir = /var/lib/node\n[global]\nmetrics = %(dir)s/agent.prom\n", "/var/lib/node/agent.prom"},
      {"[global]\nmetrics =\n", ""},
      {"[global]\napi = x\n", ""},
      {"[media]\nmetrics = /in-the-wrong-section.prom\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    LoadResult r = LoadText(c.text, base);
    ASSERT_NE(r.config, nullptr) << r.error.message();
    EXPECT_EQ(r.config->global.metrics, c.want) << c.text;
    EXPECT_EQ(r.config->global.datapath, "/d") << "other keys keep their value";
  }
}

// maxrate and window, like metrics, follow the file: a removed or emptied
// key removes the cap or the window, also on a reload.
TEST_F(ConfigTest, DownloadLimitsFollowTheFile) {
  AppConfig base = Filled();
  base.media.maxrate = 5;
  base.media.window = DownloadWindow{60, 120};
  struct Case {
    std::string text;
    std::uint64_t maxrate;
    std::string window;  // "-" for none
  } cases[] = {
      {"[media]\nmaxrate = 1048576\nwindow = 22:00-06:00\n", 1048576, "22:00-06:00"},
      {"[media]\nmaxrate = 0\nwindow = 1:05-2:00\n", 0, "01:05-02:00"},
      {"[media]\nmaxrate = 007\n", 7, "-"},
      {"[media]\nmaxrate = 18446744073709551615\n", 18446744073709551615u, "-"},
      {"[media]\nmaxrate = '1000' ; quotes and comments as for every value\n", 1000, "-"},
      {"night = 22:00-06:00\nrate = 500\n[media]\nmaxrate = %(rate)s\nwindow = %(night)s\n", 500, "22:00-06:00"},
      {"[media]\nmaxrate =\nwindow =\n", 0, "-"},
      {"[media]\nplans = /p2\n", 0, "-"},
      {"[global]\nmaxrate = 9\nwindow = 01:00-02:00\n", 0, "-"},
      {"", 0, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LoadResult r = LoadText(c.text, base);
    ASSERT_NE(r.config, nullptr) << r.error.message();
    EXPECT_EQ(r.config->media.maxrate, c.maxrate);
    EXPECT_EQ(r.config->media.window ? r.config->media.window->Format() : "-", c.window);
    EXPECT_EQ(r.config->media.files, "/f") << "other keys keep their value";
  }
}

// A bad value names the key's line, the key and the value as resolved.
TEST_F(ConfigTest, BadDownloadLimitsFailTheMapping) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[media]\nmaxrate = ten\n", "line 2: maxrate = \"ten\": not a whole number of bytes per second"},
      {"[media]\nmaxrate = -5\n", "line 2: maxrate = \"-5\": not a whole number of bytes per second"},
      {"[media]\nmaxrate = +5\n", "line 2: maxrate = \"+5\": not a whole number of bytes per second"},
      {"[media]\nmaxrate = 1.5\n", "line 2: maxrate = \"1.5\": not a whole number of bytes per second"},
      {"[media]\nmaxrate = 100 KiB\n", "line 2: maxrate = \"100 KiB\": not a whole number of bytes per second"},
      {"[media]\nmaxrate = 18446744073709551616\n", "line 2: maxrate = \"18446744073709551616\": too large"},
      {"r = x1\n[media]\n\nmaxrate = %(r)s\n", "line 4: maxrate = \"x1\": not a whole number of bytes per second"},
      {"[media]\nmaxrate = 1\n[other]\n[media]\nmaxrate = 2\tx\n",
       "line 5: maxrate = \"2\\tx\": not a whole number of bytes per second"},
      {"[media]\nwindow = 25:00-06:00\n", "line 2: window = \"25:00-06:00\": 25:00 is not a time of day (00:00 to 23:59)"},
      {"[media]\nwindow = 22:00\n", "line 2: window = \"22:00\": not a time range HH:MM-HH:MM"},
      {"[media]\nwindow = 22:00 06:00\n", "line 2: window = \"22:00 06:00\": not a time range HH:MM-HH:MM"},
      {"[media]\nwindow = 22:00-06:00 daily\n",
       "line 2: window = \"22:00-06:00 daily\": not a time range HH:MM-HH:MM"},
      {"[media]\nwindow = -1:00-06:00\n", "line 2: window = \"-1:00-06:00\": not a time range HH:MM-HH:MM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LoadResult r = LoadText(c.text, Filled());
    EXPECT_EQ(r.config, nullptr);
    EXPECT_EQ(r.stage, Stage::kMap);
    EXPECT_EQ(r.error.message(), c.want);
  }
}

TEST_F(ConfigTest, UnknownSectionsAndKeysAreNamedNeverTheirValues) {
  LoadResult r = LoadText(
      "state = /var/lib/agent\n"  // the default section: reference targets, never unknown
      "[global]\napii = s3cret-one\napi = a\nmetrics = /m.prom\nLogLevel = debug\n"
      "[globl]\napi = s3cret-two\ntype = x\n"
      "[media]\nplan = /p\nfiles = /f\n"
      "[ media ]\n[DEFAULT]\nextra = 1\n");
  ASSERT_NE(r.config, nullptr) << r.error.message();
  std::vector<std::string> found;
  for (const UnknownName& n : r.unknown) found.push_back(n.section + "/" + n.key);
  EXPECT_EQ(found, (std::vector<std::string>{" media /", "global/LogLevel", "global/apii", "globl/", "media/plan"}));

  testing::LogCapture log(log::Level::kInfo);
  WarnUnknownNames(r.unknown);
  EXPECT_EQ(log.LinesWithoutTime(), (std::vector<std::string>{
                                        "level=WARN msg=\"Unknown config section\" section=\" media \"",
                                        "level=WARN msg=\"Unknown config key\" section=global key=LogLevel",
                                        "level=WARN msg=\"Unknown config key\" section=global key=apii",
                                        "level=WARN msg=\"Unknown config section\" section=globl",
                                        "level=WARN msg=\"Unknown config key\" section=media key=plan",
                                    }));

  EXPECT_TRUE(LoadText("[global]\napi = a\n[media]\nfiles = /f\n").unknown.empty());
}

// A key that a known key refers to serves it, in the section where the
// reference finds it: no warning. A key only an unknown key refers to, or
// that a reference cannot reach, is still unknown.
TEST_F(ConfigTest, KeysThatKnownKeysReferToAreKnown) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"[media]\nbase = /srv\nfiles = %(base)s/files\nplans = %(base)s/plans\n", {}},
      // Chains, also through a key of the default section.
      {"[media]\nroot = /srv\nbase = %(root)s/m\nfiles = %(base)s/files\n", {}},
      {"[media]\nroot = /srv\nfiles = %(base)s/files\n[DEFAULT]\nbase = %(root)s/m\n", {}},
      {"[global]\nhost = plans.example\napi = %(host)s/v1\nmetrics = /m.prom\n", {}},
      // Found in [global], not in [media].
      {"[global]\nbase = /srv\n[media]\nfiles = %(base)s/files\n", {"global/base"}},
      {"[media]\nbase = /srv\nextra = %(base)s\nbass = x\nfiles = %(base)s\n", {"media/bass", "media/extra"}},
      // Resolution stops at a name found nowhere: later names go unused.
      {"[media]\nbase = /srv\nfiles = %(nope)s/%(base)s\n", {"media/base"}},
      // A reference to the key itself is looked up in the default section.
      {"[media]\nfiles = %(files)s/x\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LoadResult r = LoadText(c.text);
    ASSERT_NE(r.config, nullptr) << r.error.message();
    std::vector<std::string> found;
    for (const UnknownName& n : r.unknown) found.push_back(n.section + "/" + n.key);
    EXPECT_EQ(found, c.want);
  }
}

// At start-up the logger is not there yet: the names wait for the entry.
// A reload warns at once.
TEST_F(ConfigTest, ReadConfigKeepsStartUpNamesAndWarnsOnReload) {
  SetConfigPath(path_);
  testing::LogCapture log(log::Level::kInfo);
  WriteFile(path_, "[global]\napii = x\n");
  ReadConfig(true);
  EXPECT_TRUE(log.Lines().empty());
  ASSERT_EQ(StartupUnknownNames().size(), 1u);
  EXPECT_EQ(StartupUnknownNames()[0].key, "apii");

  WriteFile(path_, "[global]\napi = x\n[medai]\nfiles = /f\n");
  ReadConfig(false);
  EXPECT_EQ(log.LinesWithoutTime(),
            std::vector<std::string>{"level=WARN msg=\"Unknown config section\" section=medai"});
  EXPECT_EQ(StartupUnknownNames()[0].key, "apii");
}

// The sample configuration the package installs reads without a warning,
// and so do the optional keys it shows commented out, with their values.
TEST_F(ConfigTest, ShippedSampleReadsCleanlyWithAndWithoutItsOptionalKeys) {
  const std::string sample = testing::ReadFile(AGENT_PACKAGING_DIR "/agent.ini");
  LoadResult r = LoadText(sample);
  ASSERT_NE(r.config, nullptr) << r.error.message();
  EXPECT_TRUE(r.unknown.empty());
  EXPECT_EQ(r.config->global.api, "plans.example.com/v1");
  EXPECT_EQ(r.config->media.files, "/var/lib/media-plan-agent/files");
  EXPECT_EQ(r.config->media.maxrate, 0u);
  EXPECT_FALSE(r.config->media.window.has_value());

  std::string uncommented;
  for (std::size_t at = 0; at < sample.size();) {
    std::size_t end = sample.find('\n', at);
    end = end == std::string::npos ? sample.size() : end + 1;
    std::string line = sample.substr(at, end - at);
    for (const char* key : {";metrics =", ";maxrate =", ";window ="}) {
      if (line.starts_with(key)) line.erase(0, 1);
    }
    uncommented += line;
    at = end;
  }
  r = LoadText(uncommented);
  ASSERT_NE(r.config, nullptr) << r.error.message();
  EXPECT_TRUE(r.unknown.empty());
  EXPECT_EQ(r.config->global.metrics, "/var/lib/media-plan-agent/metrics/media-plan-agent.prom");
  EXPECT_EQ(r.config->media.maxrate, 1048576u);
  ASSERT_TRUE(r.config->media.window.has_value());
  EXPECT_EQ(r.config->media.window->Format(), "22:00-06:00");
}

TEST_F(ConfigTest, ConfigIsEmptyBeforeTheFirstRead) {
  EXPECT_EQ(Show(*Config()), Show(AppConfig()));
  EXPECT_EQ(Show(AppConfig()),
            "type= loglevel= datapath= api= flipped=false resolution= plans= files= flags=");
}

// Start-up failures: one plain-logger line on standard error, status 1.
TEST_F(ConfigTest, StartUpFailureExitsWithOneMessage) {
  const std::string kDate = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::string p = Literal(path_);
  SetConfigPath(path_);

  EXPECT_EXIT(ReadConfig(true), ::testing::ExitedWithCode(1),
              kDate + "Config problem: stat " + p + ": no such file or directory\n$");

  WriteFile(path_, "[media]\nplans /srv/plans\n");
  EXPECT_EXIT(ReadConfig(true), ::testing::ExitedWithCode(1),
              kDate + "Fail to read " + p + ": line 2: key-value delimiter not found: plans /srv/plans\n$");

  WriteFile(path_, "[media]\nplans /srv/plans");
  EXPECT_EXIT(ReadConfig(true), ::testing::ExitedWithCode(1),
              kDate + "Fail to read " + p + ": line 2: key-value delimiter not found: plans /srv/plans\n$");

  WriteFile(path_, "k = \"\"\"open\n");
  EXPECT_EXIT(ReadConfig(true), ::testing::ExitedWithCode(1),
              kDate + "Fail to read " + p +
                  ": line 1: missing closing key quote from \"\\\\\"\\\\\"\\\\\"open\" to \"\"\n$");

  WriteFile(path_, "[media]\nwindow = 22:00\n");
  EXPECT_EXIT(ReadConfig(true), ::testing::ExitedWithCode(1),
              kDate + "Fail to map: line 2: window = \"22:00\": not a time range HH:MM-HH:MM\n$");

  const std::string d = Literal(dir_.path());
  SetConfigPath(dir_.path());
  EXPECT_EXIT(ReadConfig(true), ::testing::ExitedWithCode(1),
              kDate + "Fail to read " + d + ": BOM: read " + d + ": is a directory\n$");
}

// A failed reload is one ERROR naming the file, the line and the error;
// the configuration in force stays, and a later good reload takes effect.
TEST_F(ConfigTest, FailedReloadKeepsTheConfigurationInForce) {
  SetConfigPath(path_);
  WriteFile(path_, "[global]\napi = one\n[media]\nfiles = /f\nmaxrate = 100\n");
  ASSERT_TRUE(ReadConfig(true));
  const std::shared_ptr<const AppConfig> first = Config();
  testing::LogCapture log(log::Level::kInfo);

  struct Case {
    std::string text;  // "" removes the file
    std::string want;  // the ERROR line without its time
  } cases[] = {
      {"", "level=ERROR msg=\"Reading config failed\" path=" + path_ + " error=\"stat " + path_ +
               ": no such file or directory\""},
      {"[global]\napi = two\n[media]\nplans /srv/plans\n",
       "level=ERROR msg=\"Reading config failed\" path=" + path_ +
           " error=\"line 4: key-value delimiter not found: plans /srv/plans\""},
      {"[global]\napi = two\n[media]\nmaxrate = 1M\n",
       "level=ERROR msg=\"Config mapping failed\" path=" + path_ +
           " error=\"line 4: maxrate = \\\"1M\\\": not a whole number of bytes per second\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log.Clear();
    if (c.text.empty()) {
      ASSERT_EQ(::unlink(path_.c_str()), 0);
    } else {
      WriteFile(path_, c.text);
    }
    EXPECT_FALSE(ReadConfig(false));
    EXPECT_EQ(log.LinesWithoutTime(), std::vector<std::string>{c.want});
    EXPECT_EQ(Config(), first) << "the record in force stays";
  }

  WriteFile(path_, "[global]\napi = two\n[media]\nmaxrate = 200\n");
  EXPECT_TRUE(ReadConfig(false));
  EXPECT_EQ(Config()->global.api, "two");
  EXPECT_EQ(Config()->media.maxrate, 200u);
  EXPECT_EQ(Config()->media.files, "/f");
}

// A reload never waits to open the file, whatever the path names now: a
// FIFO without a writer (which a plain open would wait on for good), a
// directory or a socket is refused with the reload's usual ERROR, and the
// configuration in force stays.
TEST_F(ConfigTest, ReloadRefusesWhatIsNoRegularFile) {
  SetConfigPath(path_);
  WriteFile(path_, "[global]\napi = one\n");
  ASSERT_TRUE(ReadConfig(true));
  const std::shared_ptr<const AppConfig> first = Config();
  testing::LogCapture log(log::Level::kInfo);
  const UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket_fd.valid());
  struct Case {
    const char* name;
    std::function<bool()> make;  // puts the special file at path_
    std::string error;
  } cases[] = {
      {"fifo", [&] { return ::mkfifo(path_.c_str(), 0644) == 0; }, "open " + path_ + ": not a regular file"},
      {"directory", [&] { return ::mkdir(path_.c_str(), 0755) == 0; },
       "BOM: read " + path_ + ": is a directory"},
      {"socket",
       [&] {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         if (path_.size() >= sizeof addr.sun_path) return false;
         path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
         return ::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
       },
       "open " + path_ + ": no such device or address"},
  };
  // Should a reload wait on the FIFO after all, the test ends here, failed,
  // rather than hanging.
  ::alarm(120);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    std::filesystem::remove_all(path_);
    ASSERT_TRUE(c.make());
    EXPECT_FALSE(ReadConfig(false));
    EXPECT_EQ(log.LinesWithoutTime(),
              std::vector<std::string>{"level=ERROR msg=\"Reading config failed\" path=" + path_ + " error=\"" +
                                       c.error + "\""});
    EXPECT_EQ(Config(), first) << "the record in force stays";
  }
  ::alarm(0);
}

// One thread reloads over and over while another reads: every record read
// is whole, all its fields from one and the same file.
TEST_F(ConfigTest, ReadersSeeWholeRecordsDuringReloads) {
  SetConfigPath(path_);
  WriteFile(path_, "[global]\ntype = g0\nloglevel = g0\ndatapath = g0\napi = g0\n"
                   "[media]\nflipped = false\nresolution = g0\nplans = g0\nfiles = g0\nflags = g0\n");
  ReadConfig(true);

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    do {
      const std::shared_ptr<const AppConfig> c = Config();
      const std::string& g = c->global.type;
      const bool odd = (g.back() - '0') % 2 == 1;
      if (c->global.loglevel != g || c->global.datapath != g || c->global.api != g ||
          c->media.resolution != g || c->media.plans != g || c->media.files != g ||
          c->media.flags != g || c->media.flipped != odd) {
        ++torn;
      }
      ++reads;
    } while (!done.load());
  });
  for (int i = 1; i <= 300; ++i) {
    const std::string g = "g" + std::to_string(i % 10);
    WriteFile(path_, "[global]\ntype = " + g + "\nloglevel = " + g + "\ndatapath = " + g +
                         "\napi = " + g + "\n[media]\nflipped = " + (i % 2 ? "on" : "off") +
                         "\nresolution = " + g + "\nplans = " + g + "\nfiles = " + g +
                         "\nflags = " + g + "\n");
    ReadConfig(false);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Config()->global.api, "g0");
}

}  // namespace
}  // namespace agent::config
