/*
 * Tests the text logger from line building upward. FormatLine gets fixed instants and offsets so
 * exact lines can be compared, including truncated milliseconds, times before the epoch, the ends
 * of the clock's range, and offsets with seconds. AppendText and AppendDuration are checked case
 * by case. LoggerTest uses the public calls with a capture helper to check the threshold, whole
 * lines from concurrent threads, and a real zone's offset. PlainLoggerTest points the plain logger
 * at a temporary file and afterwards undoes both that and Install.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::log {
namespace {

using std::chrono::nanoseconds;

// 2024-05-17T07:30:15.047Z plus the given extra nanoseconds.
constexpr std::int64_t kBase = 1715931015'047'000'000;

// Builds one line into a fresh string, so each expectation sees only its own event.
std::string Line(std::int64_t t, int offset, Level level, std::string_view msg, Attrs attrs = {}) {
  std::string out;
  FormatLine(out, t, offset, level, msg, attrs);
  return out;
}

TEST(FormatLineTest, Events) {
  // The extra 12345 ns vanish because only milliseconds are printed, and the 7200 s offset moves
  // the clock two hours ahead. The message with a space is quoted, while the number and the
  // duration stay bare.
  EXPECT_EQ(Line(kBase + 12'345, 7200, Level::kDebug, "Main running",
                 {{"cicle", 6}, {"uptime", nanoseconds(10'012'345'678)}}),
            "time=2024-05-17T09:30:15.047+02:00 level=DEBUG msg=\"Main running\" cicle=6 "
            "uptime=10.012345678s\n");
  EXPECT_EQ(Line(kBase, 0, Level::kInfo, "Stopped"),
            "time=2024-05-17T07:30:15.047Z level=INFO msg=Stopped\n");
  // With a -3:30 offset, 07:30 becomes 04:00. The unsigned maximum prints in full through the
  // unsigned branch.
  EXPECT_EQ(Line(kBase, -(3 * 3600 + 30 * 60), Level::kWarn, "x", {{"n", -5}, {"u", 18446744073709551615ull}}),
            "time=2024-05-17T04:00:15.047-03:30 level=WARN msg=x n=-5 u=18446744073709551615\n");
  EXPECT_EQ(Line(kBase, 0, Level::kError, "Runtime failed", {{"error", Error("open x: no such file")}}),
            "time=2024-05-17T07:30:15.047Z level=ERROR msg=\"Runtime failed\" error=\"open x: no such file\"\n");
  // Each signal is written by its lower-case name, and needs no quotes.
  EXPECT_EQ(Line(kBase, 0, Level::kInfo, "Signal received",
                 {{"signal", Signal{SIGINT}}, {"b", Signal{SIGTERM}}, {"c", Signal{SIGHUP}}}),
            "time=2024-05-17T07:30:15.047Z level=INFO msg=\"Signal received\" signal=interrupt "
            "b=terminated c=hangup\n");
}

TEST(FormatLineTest, TimeIsTruncatedNeverRounded) {
  // 999.9 ms into the second stays in that second.
  const std::int64_t t = 1715931015'999'900'000;
  EXPECT_EQ(Line(t, 0, Level::kInfo, "m"), "time=2024-05-17T07:30:15.999Z level=INFO msg=m\n");
  // Before the epoch the millisecond still counts forward within its second.
  EXPECT_EQ(Line(-1, 0, Level::kInfo, "m"), "time=1969-12-31T23:59:59.999Z level=INFO msg=m\n");
  // The ends of the nanosecond clock's range.
  EXPECT_EQ(Line(INT64_MIN, 0, Level::kInfo, "m"), "time=1677-09-21T00:12:43.145Z level=INFO msg=m\n");
  // Neither end overflows. INT64_MAX ends in 854775807 ns, which truncates to .854. INT64_MIN
  // leaves a remainder of -854775808, which plus 10^9 gives 145224192, so .145.
  EXPECT_EQ(Line(INT64_MAX, 0, Level::kInfo, "m"), "time=2262-04-11T23:47:16.854Z level=INFO msg=m\n");
}

// Offsets with seconds (local mean times before about 1900): the clock is
// the true local time, the offset its whole minutes with their sign, "Z"
// only for exactly zero.
TEST(FormatLineTest, ZoneOffsetsWithSeconds) {
  constexpr std::int64_t k1900 = -2208988800'000'000'000;  // 1900-01-01T00:00:00Z
  // At +3208 s (53 min 28 s) the clock reads 00:53:28 while the suffix keeps only whole minutes,
  // +00:53. At -52 s there is no whole minute, so the suffix is +00:00, yet it is not Z.
  const std::vector<std::pair<int, std::string>> cases = {
      {3208, "1900-01-01T00:53:28.000+00:53"},    // Europe/Berlin, +0:53:28
      {-52, "1899-12-31T23:59:08.000+00:00"},     // Africa/Accra, -0:00:52
      {-1521, "1899-12-31T23:34:39.000-00:25"},   // Europe/Dublin, -0:25:21
      {-60, "1899-12-31T23:59:00.000-00:01"},
      {59, "1900-01-01T00:00:59.000+00:00"},
      {0, "1900-01-01T00:00:00.000Z"},
  };
  for (const auto& [offset, time] : cases) {
    EXPECT_EQ(Line(k1900, offset, Level::kInfo, "m"), "time=" + time + " level=INFO msg=m\n")
        << offset;
  }
}

TEST(TextRuleTest, BareOrQuoted) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Stopped", "Stopped"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"https://h/p?a=b", "\"https://h/p?a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "C:\\dir"},            // a backslash alone stays bare
      {"a\x7f", "a\x7f"},                 // so does DEL
      {"l1\nl2", "\"l1\\nl2\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},     // printable non-ASCII is bare
      {"bad\xff", "\"bad\\xff\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD forces quoting, printed as is
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},   // non-ASCII white space
      {"c1\xc2\x85", "\"c1\\u0085\""},       // C1 control as \u
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"q\\\"", "\"q\\\\\\\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendText(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(DurationTest, Forms) {
  struct Case {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {750, "750ns"},
      {1'500, "1.5\xC2\xB5s"},
      {2'500'000, "2.5ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'661'000'000'001, "1h1m1.000000001s"},
      {10'012'345'678, "10.012345678s"},
      {-1'500'000'000, "-1.5s"},
      {-750, "-750ns"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDuration(out, c.ns);
    EXPECT_EQ(out, c.want) << c.ns;
  }
}

TEST(LoggerTest, ThresholdDropsBeforeWriting) {
  // The capture is created at WARN here, and the two lower-level events never show up in what it
  // collects.
  testing::LogCapture capture(Level::kWarn);
  LogDebug("hidden");
  LogInfo("hidden too");
  LogWarn("shown");
  LogError("also shown", {{"k", "v"}});
  const auto lines = capture.LinesWithoutTime();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "level=WARN msg=shown");
  EXPECT_EQ(lines[1], "level=ERROR msg=\"also shown\" k=v");
}

TEST(LoggerTest, LinesFromThreadsNeverInterleave) {
  testing::LogCapture capture;
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  // Four threads write 200 lines each, every line over 3000 bytes. All 800 must arrive whole; a
  // line torn by another write would break the count or the pattern.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&payload, t] {
      for (int i = 0; i < 200; ++i) LogInfo("line", {{"t", t}, {"p", payload}});
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = capture.LinesWithoutTime();
  ASSERT_EQ(lines.size(), 800u);
  const std::regex form("level=INFO msg=line t=[0-3] p=x{3000}");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line.substr(0, 80);
}

// The local zone as the C library gives it for the event's own instant,
// seconds of the offset included, for both loggers.
TEST(LoggerTest, LocalZoneOffsetWithSeconds) {
  // Fails instead of skipping, since the expected text depends on Berlin's historical offset from
  // the zone data.
  if (::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) {
    GTEST_FAIL() << "zone data missing (package tzdata)";
  }
  // TZ is saved and restored, with tzset run after each change, so later tests see the original
  // zone.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 1890-01-01T00:00:00.250Z, when Berlin kept local mean time, +0:53:28.
  SetTimeSourceForTest([]() -> std::int64_t { return -2524521600'000'000'000 + 250'000'000; });
  std::string text_line;
  std::string plain_line;
  {
    testing::LogCapture capture;
    LogInfo("m");
    const auto lines = capture.Lines();
    if (!lines.empty()) text_line = lines[0];
  }
  {
    testing::TempDir dir;
    const int fd = ::open(dir.Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    SetPlainFd(fd);
    PlainPrint("p");
    SetPlainFd(STDERR_FILENO);
    ::close(fd);
    plain_line = testing::ReadFile(dir.Path("stderr"));
  }
  // The clock and TZ are restored before any expectation is checked.
  SetTimeSourceForTest(nullptr);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(text_line, "time=1890-01-01T00:53:28.250+00:53 level=INFO msg=m");
  // The plain logger shows local time only, with no milliseconds and no offset.
  EXPECT_EQ(plain_line, "1890/01/01 00:53:28 p\n");
}

class PlainLoggerTest : public ::testing::Test {
 protected:
  // Each test gets its own file for the plain logger's output.
  void SetUp() override {
    fd_ = ::open(dir_.Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd_, 0);
    SetPlainFd(fd_);
  }
  // UninstallForTest clears the process-wide flag, so the next test's plain logger writes to its
  // file again.
  void TearDown() override {
    SetPlainFd(STDERR_FILENO);
    UninstallForTest();
    ::close(fd_);
  }
  std::string Stderr() { return testing::ReadFile(dir_.Path("stderr")); }

  testing::TempDir dir_;
  int fd_ = -1;
};

TEST_F(PlainLoggerTest, PrefixesLocalDateAndTimeBeforeInstall) {
  PlainPrint("Wrong arguments number");
  // The second message already ends in a line feed, so only one is written.
  PlainPrintf("Fail to read %s: %s", "cfg", "bad line\n");
  const std::regex form(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Wrong arguments number\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Fail to read cfg: bad line\n");
  EXPECT_TRUE(std::regex_match(Stderr(), form)) << Stderr();
}

TEST_F(PlainLoggerTest, RoutedIntoTextLoggerAfterInstall) {
  testing::LogCapture capture(Level::kInfo);
  Install();
  // After Install, the trailing line feed is dropped and nothing reaches the plain file.
  PlainPrint("hello world\n");
  EXPECT_EQ(capture.LinesWithoutTime(), std::vector<std::string>{"level=INFO msg=\"hello world\""});
  EXPECT_EQ(Stderr(), "");
}

TEST_F(PlainLoggerTest, RoutedMessagesObeyTheThreshold) {
  testing::LogCapture capture(Level::kWarn);
  Install();
  // The routed message is an INFO event, so a WARN threshold drops it entirely; neither output
  // receives anything.
  PlainPrint("dropped");
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(Stderr(), "");
}

}  // namespace
}  // namespace agent::log
