#include "cmd/client/entry.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace agent {
namespace {

TEST(ThresholdFromNameTest, ExactWordsOnly) {
  struct Case {
    const char* word;
    log::Level want;
  } cases[] = {
      {"debug", log::Level::kDebug}, {"info", log::Level::kInfo},    {"warning", log::Level::kWarn},
      {"error", log::Level::kError}, {"warn", log::Level::kInfo},    {"Debug", log::Level::kInfo},
      {"ERROR", log::Level::kInfo},  {" debug", log::Level::kInfo},  {"", log::Level::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(ThresholdFromName(c.word), c.want) << c.word;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteConfig("api = plans.example.com\n", "plans = /srv/plans\n");
    path_ = dir_.Path("cfg");
  }
  // The hooks stand in for preparation, so the directories are never made.
  void WriteConfig(const std::string& api_line, const std::string& plans_line) {
    testing::WriteFile(dir_.Path("cfg"), "[global]\ntype = box\nloglevel = info\ndatapath = /srv\n" + api_line +
                                             "[media]\n" + plans_line + "files = /srv/files\n");
  }
  // Runs Main in a death-test child with the text logger on standard error,
  // where the exit expectation can read it.
  [[noreturn]] void RunMain(EntryHooks hooks) {
    log::SetOutputFd(STDERR_FILENO);
    const char* argv[] = {"agent", path_.c_str()};
    Main(2, argv, hooks);
  }

  testing::TempDir dir_;
  std::string path_;
};

TEST_F(EntryTest, RunErrorIsRuntimeFailedWithStatusOne) {
  EntryHooks hooks{[] { return Ok(); }, [] { return Status(Error("cycle broke")); }};
  EXPECT_EXIT(RunMain(hooks), ::testing::ExitedWithCode(1),
              "level=INFO msg=\"Starting agent\" version=1.0.2 type=box loglevel=info\n"
              ".*level=ERROR msg=\"Runtime failed\" error=\"cycle broke\"\n$");
}

TEST_F(EntryTest, NormalStopIsStoppedWithStatusZero) {
  EntryHooks hooks{[] { return Ok(); }, [] { return Ok(); }};
  EXPECT_EXIT(RunMain(hooks), ::testing::ExitedWithCode(0), "msg=\"Starting agent\".*\n.*msg=Stopped\n$");
}

TEST_F(EntryTest, FailedPreparationEndsWithStatusOneAndNoCycle) {
  // Run would log "Stopped"; nothing may follow the start and settings lines.
  EntryHooks hooks{[] { return Status(Error("mkdir x: permission denied")); }, [] { return Ok(); }};
  EXPECT_EXIT(RunMain(hooks), ::testing::ExitedWithCode(1),
              "msg=\"Starting agent\"[^\n]*\n[^\n]* msg=\"Agent settings\" [^\n]*\n$");
}

// A directory key left out names itself, and nothing is prepared.
TEST_F(EntryTest, MissingDirectoryKeyIsNamedAndEndsTheStart) {
  WriteConfig("api = plans.example.com\n", "");
  EntryHooks hooks{[] { return Status(Error("prepared after all")); }, [] { return Ok(); }};
  EXPECT_EXIT(RunMain(hooks), ::testing::ExitedWithCode(1),
              "msg=\"Agent settings\" [^\n]*\n[^\n]* level=ERROR msg=\"Directory preparing failed\" path=\"\" "
              "error=\"key plans of section \\[media\\] is missing or empty\"\n$");
}

// Without an api the agent says so once and runs on as ever.
TEST_F(EntryTest, EmptyApiIsOneWarningAndTheAgentRuns) {
  for (const char* api_line : {"", "api =\n"}) {
    WriteConfig(api_line, "plans = /srv/plans\n");
    EntryHooks hooks{[] { return Ok(); }, [] { return Ok(); }};
    EXPECT_EXIT(RunMain(hooks), ::testing::ExitedWithCode(0),
                "msg=\"Agent settings\" [^\n]*\n[^\n]* level=WARN msg=\"Missing config key\" section=global key=api\n"
                "[^\n]* msg=Stopped\n$")
        << api_line;
  }
}

}  // namespace
}  // namespace agent
