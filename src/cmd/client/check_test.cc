/*
 * Tests CheckSettings and RunCheck against a scratch directory that SetUp fills with a test CA,
 * directories and plain files. Each case starts from the working Config() and Env(), changes them,
 * and compares the whole problem list, joined by Lines, with the expected text. One case drops to
 * the nobody user in a child process to show that the answers depend on the effective user. The
 * last test captures the log to check the lines RunCheck writes and its exit status, both for a
 * file that fails to parse and for one that loads.
 */
#include "cmd/client/check.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/https_servers.h"
#include "testing/log_capture.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::TempDir;
using testing::WriteFile;

// One line per problem, "<setting>: <error>", for comparing whole lists
// (also across the child process that runs a case as another user).
std::string Lines(const std::vector<CheckProblem>& problems) {
  // An empty list gives the empty string, so a case with no problems expects "".
  std::string out;
  for (const CheckProblem& p : problems) out += p.setting + ": " + p.error + "\n";
  return out;
}

class CheckSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users need search permission on the scratch root before any path under it can be
    // judged as theirs.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // reachable for nobody
    const Result<testing::TestPki> pki = testing::MakeTestPki(dir_.path());
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    ca_ = pki->ca_file;
    ASSERT_EQ(::mkdir(Path("plans").c_str(), 0755), 0);
    // Mode 0700 keeps the staging directory private, which the staging check accepts; the "open to
    // every user" case swaps in a world-writable one.
    ASSERT_EQ(::mkdir(Path("staging").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Path("empty").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Path("roots").c_str(), 0755), 0);
    // A copy of the CA in its own directory gives the SSL_CERT_DIR cases a directory that holds a
    // certificate.
    WriteFile(Path("roots/ca.pem"), testing::ReadFile(ca_));
    WriteFile(Path("file"), "x");
    // A readable file with no PEM block, for the "holds no PEM certificate" message.
    WriteFile(Path("text.pem"), "no certificate here\n");
  }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  // A working set-up: data and media directories still to be made, the
  // plans directory there, a private staging directory and the test CA.
  config::AppConfig Config() const {
    // Only plans exists; data and media/files are left unmade, so the cases also show that
    // directories still to be made are accepted and that checking creates nothing.
    config::AppConfig c;
    c.global.datapath = Path("data");
    c.global.api = "plans.example.com/v1";
    c.media.plans = Path("plans");
    c.media.files = Path("media/files");
    return c;
  }
  SettingsEnvironment Env() const {
    SettingsEnvironment e;
    e.tmpdir = Path("staging");
    e.ssl_cert_file = ca_;
    e.default_roots = Path("no-such-bundle");  // not consulted while SSL_CERT_FILE is set
    return e;
  }

  TempDir dir_;
  std::string ca_;
};

// Each case changes the working set-up and lists the problems it should
// give, in order; "<d>" stands for the scratch directory.
TEST_F(CheckSettingsTest, FindsEveryProblemAndNothingElse) {
  using Change = std::function<void(config::AppConfig&, SettingsEnvironment&)>;
  // Each case's change runs on fresh copies of Config() and Env(), so no case affects the next.
  const struct {
    const char* name;
    Change change;
    std::string want;
  } cases[] = {
      {"a working set-up", [](auto&, auto&) {}, ""},
      {"every key left out",
       [](config::AppConfig& c, auto&) { c = config::AppConfig{}; },
       "datapath: key datapath of section [global] is missing or empty\n"
       "plans: key plans of section [media] is missing or empty\n"
       "files: key files of section [media] is missing or empty\n"
       "api: key api of section [global] is missing or empty\n"},
      {"plans a regular file, files under one",
       [&](config::AppConfig& c, auto&) {
         c.media.plans = Path("file");
         c.media.files = Path("file/files");
       },
       "plans: <d>/file is not a directory\n"
       "files: stat <d>/file/files: not a directory\n"},
      {"a datapath that exists as a file",
       [&](config::AppConfig& c, auto&) { c.global.datapath = Path("file"); }, "datapath: <d>/file is not a directory\n"},
      {"an api with no host", [](config::AppConfig& c, auto&) { c.global.api = "bad host/v1"; },
       "api: https://bad host/v1 is not a URL with a host\n"},
      {"a metrics file in a directory still to be made",
       [&](config::AppConfig& c, auto&) { c.global.metrics = Path("metrics/m/agent.prom"); }, ""},
      {"a metrics path that is a directory",
       [&](config::AppConfig& c, auto&) { c.global.metrics = Path("plans"); },
       "metrics: <d>/plans names a directory, not a file\n"},
      {"a metrics file under a regular file",
       [&](config::AppConfig& c, auto&) { c.global.metrics = Path("file/agent.prom"); },
       "metrics: <d>/file is not a directory\n"},
      {"TMPDIR open to every user", [&](auto&, SettingsEnvironment& e) { e.tmpdir = Path("open"); },
       "TMPDIR: staging directory <d>/open (TMPDIR): every user may write to it and it has no sticky bit\n"},
      {"TMPDIR still to be made", [&](auto&, SettingsEnvironment& e) { e.tmpdir = Path("new/tmp"); }, ""},
      {"SSL_CERT_FILE missing", [&](auto&, SettingsEnvironment& e) { e.ssl_cert_file = Path("gone.pem"); },
       "SSL_CERT_FILE: open <d>/gone.pem: no such file or directory\n"},
      {"SSL_CERT_FILE without a certificate",
       [&](auto&, SettingsEnvironment& e) { e.ssl_cert_file = Path("text.pem"); },
       "SSL_CERT_FILE: <d>/text.pem holds no PEM certificate\n"},
      {"SSL_CERT_FILE a directory", [&](auto&, SettingsEnvironment& e) { e.ssl_cert_file = Path("roots"); },
       "SSL_CERT_FILE: open <d>/roots: is a directory\n"},
      {"SSL_CERT_DIR with the CA",
       [&](auto&, SettingsEnvironment& e) {
         e.ssl_cert_file.clear();
         e.ssl_cert_dir = Path("empty") + ":" + Path("roots");
       },
       ""},
      {"SSL_CERT_DIR naming a missing and an empty directory",
       [&](auto&, SettingsEnvironment& e) { e.ssl_cert_dir = Path("gone") + "::" + Path("empty"); },
       "SSL_CERT_DIR: open <d>/gone: no such file or directory\n"
       "SSL_CERT_DIR: no PEM certificate in <d>/gone::<d>/empty\n"},
      {"the TLS library's bundle, when nothing else is named",
       [&](auto&, SettingsEnvironment& e) {
         e.ssl_cert_file.clear();
         e.default_roots = ca_;
       },
       ""},
      {"a TLS library's bundle that is gone",
       [&](auto&, SettingsEnvironment& e) { e.ssl_cert_file.clear(); },
       "roots: open <d>/no-such-bundle: no such file or directory\n"},
      {"several at once, all named",
       [&](config::AppConfig& c, SettingsEnvironment& e) {
         c.media.plans.clear();
         c.global.metrics = Path("file/agent.prom");
         e.tmpdir = Path("file");
         e.ssl_cert_file = Path("text.pem");
       },
       "plans: key plans of section [media] is missing or empty\n"
       "metrics: <d>/file is not a directory\n"
       "TMPDIR: staging directory <d>/file (TMPDIR): not a directory\n"
       "SSL_CERT_FILE: <d>/text.pem holds no PEM certificate\n"},
  };
  // mkdir's mode is masked by the umask and chmod's is not, so 0777 is set in a second step.
  ASSERT_EQ(::mkdir(Path("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(Path("open").c_str(), 0777), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::AppConfig cfg = Config();
    SettingsEnvironment env = Env();
    c.change(cfg, env);
    std::string want = c.want;
    // Rescans from the start after each replacement until no "<d>" is left.
    for (std::size_t at; (at = want.find("<d>")) != std::string::npos;) want.replace(at, 3, dir_.path());
    // Comparing the full text checks both which problems appear and their order.
    EXPECT_EQ(Lines(CheckSettings(cfg, env)), want);
    // Nothing was made on the way.
    for (const char* made : {"data", "media", "metrics", "new"}) EXPECT_FALSE(testing::Exists(Path(made))) << made;
  }
}

// The answers are the agent user's: run as a user that is not root, a
// root-owned plans directory and a data directory under one are faults.
TEST_F(CheckSettingsTest, AnswersForTheUserItRunsAs) {
  // Only root can switch to another user's ids.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a case as another user";
  // The chmod repeats the mode because the umask can clear bits from mkdir's 01777; with the
  // sticky bit set, the world-writable directory is accepted as TMPDIR.
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(Path("shared").c_str(), 01777), 0);
  // Lets nobody read the CA, so SSL_CERT_FILE raises no problem when checked as that user.
  ASSERT_EQ(::chmod(ca_.c_str(), 0644), 0);
  config::AppConfig cfg = Config();
  // Its parent is writable by anyone, so files raises no problem and only datapath and plans are
  // expected to fail.
  cfg.media.files = Path("shared/files");  // creatable by anyone
  SettingsEnvironment env = Env();
  env.tmpdir = Path("shared");
  // Identity is dropped in a child process, so the test process stays root and its later cleanup
  // still works.
  const std::string got = testing::RunInChild([&]() -> std::string {
    constexpr uid_t kNobody = 65534;
    // Groups and gid are set before the uid, because once the uid is no longer root the other two
    // calls would be refused.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return "could not become nobody";
    }
    return Lines(CheckSettings(cfg, env));
  });
  // Both the scratch root and plans are owned by root with mode 0755, so nobody can neither create
  // data there nor write into plans.
  EXPECT_EQ(got, "datapath: mkdir " + Path("data") + ": permission denied\n" + "plans: access " + Path("plans") +
                     " (rwx): permission denied\n");
}

// The whole run: a file that does not parse is one problem, and the
// checks that need no file still run and count.
TEST_F(CheckSettingsTest, RunCheckCountsAReadFailureAndGoesOn) {
  // The second line has no "=", so reading fails; with TMPDIR a regular file, the environment
  // check still adds one problem.
  WriteFile(Path("cfg"), "[media]\nplans /srv/plans\n");
  SettingsEnvironment env = Env();
  env.tmpdir = Path("file");
  testing::LogCapture capture;
  // Status 1, and "problems" counts 2: the failed read plus the TMPDIR fault.
  EXPECT_EQ(RunCheck(Path("cfg"), env), 1);
  EXPECT_EQ(capture.LinesWithoutTime(),
            (std::vector<std::string>{
                "level=ERROR msg=\"Reading config failed\" path=" + Path("cfg") +
                    " error=\"line 2: key-value delimiter not found: plans /srv/plans\"",
                "level=ERROR msg=\"Check failed\" setting=TMPDIR error=\"staging directory " + Path("file") +
                    " (TMPDIR): not a directory\"",
                "level=INFO msg=\"Check finished\" problems=2"}));

  // A loadable file whose misspelled key "fiels" is reported as an unknown name but is not counted
  // as a problem.
  WriteFile(Path("cfg"), "[global]\ndatapath = " + Path("data") + "\napi = plans.example.com\n[media]\nplans = " +
                             Path("plans") + "\nfiles = " + Path("files") + "\nfiels = typo\n");
  capture.Clear();
  // Env() unchanged raises no environment problem, so the exit status is 0.
  EXPECT_EQ(RunCheck(Path("cfg"), Env()), 0);
  const std::vector<std::string> lines = capture.LinesWithoutTime();
  // The settings line, the warning and the summary, with no "Check failed" line between them.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("level=INFO msg=\"Agent settings\" api=https://plans.example.com plans=")) << lines[0];
  EXPECT_EQ(lines[1], "level=WARN msg=\"Unknown config key\" section=media key=fiels");
  EXPECT_EQ(lines[2], "level=INFO msg=\"Check finished\" problems=0");
}

}  // namespace
}  // namespace agent
