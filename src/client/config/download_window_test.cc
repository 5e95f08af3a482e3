/*
 * Tests that a window holds the minutes at its edges, that parsing and formatting round-trip, and
 * the message given for each kind of refused text.
 */
#include "client/config/download_window.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::config {
namespace {

// Minutes since midnight for a time of day, so At(22, 0) is 1320.
constexpr int At(int hour, int minute) { return hour * 60 + minute; }

TEST(DownloadWindowTest, ContainsItsStartButNotItsEnd) {
  struct Case {
    DownloadWindow window;
    int minute;
    bool want;
  } cases[] = {
      // Within one day.
      {{At(1, 0), At(5, 0)}, At(0, 59), false},
      {{At(1, 0), At(5, 0)}, At(1, 0), true},
      {{At(1, 0), At(5, 0)}, At(4, 59), true},
      {{At(1, 0), At(5, 0)}, At(5, 0), false},
      {{At(1, 0), At(5, 0)}, At(23, 59), false},
      // Over midnight.
      {{At(22, 0), At(6, 0)}, At(21, 59), false},
      {{At(22, 0), At(6, 0)}, At(22, 0), true},
      {{At(22, 0), At(6, 0)}, At(23, 59), true},
      {{At(22, 0), At(6, 0)}, 0, true},
      {{At(22, 0), At(6, 0)}, At(5, 59), true},
      {{At(22, 0), At(6, 0)}, At(6, 0), false},
      {{At(22, 0), At(6, 0)}, At(12, 0), false},
      // Ending at midnight, and starting there.
      {{At(18, 0), 0}, At(23, 59), true},
      {{At(18, 0), 0}, 0, false},
      {{0, At(6, 0)}, 0, true},
      {{0, At(6, 0)}, At(23, 59), false},
      // All but one minute.
      {{At(0, 1), 0}, At(0, 0), false},
      {{At(0, 1), 0}, At(0, 1), true},
  };
  // Each failure prints the window as text along with the minute, so a failing case can be found
  // without counting array entries.
  for (const Case& c : cases) {
    EXPECT_EQ(c.window.Contains(c.minute), c.want) << c.window.Format() << " at minute " << c.minute;
  }
}

// Short hours and blanks around the dash are accepted, but they print as two-digit hours with no
// blanks, so "7:30-19:05" formats as "07:30-19:05".
TEST(DownloadWindowTest, ParsesTheFormItWrites) {
  struct Case {
    std::string text;
    DownloadWindow want;
    std::string formatted;
  } cases[] = {
      {"22:00-06:00", {At(22, 0), At(6, 0)}, "22:00-06:00"},
      {"7:30-19:05", {At(7, 30), At(19, 5)}, "07:30-19:05"},
      {"00:00-23:59", {0, At(23, 59)}, "00:00-23:59"},
      {"23:59-00:00", {At(23, 59), 0}, "23:59-00:00"},
      {"22:00 - 06:00", {At(22, 0), At(6, 0)}, "22:00-06:00"},
      {"22:00\t-06:00", {At(22, 0), At(6, 0)}, "22:00-06:00"},
  };
  for (const Case& c : cases) {
    Result<DownloadWindow> w = ParseDownloadWindow(c.text);
    // ASSERT stops at a refused text before *w reads the value.
    ASSERT_TRUE(w.ok()) << c.text << ": " << w.error().message();
    EXPECT_EQ(*w, c.want) << c.text;
    EXPECT_EQ(w->Format(), c.formatted);
  }
}

TEST(DownloadWindowTest, RefusesWhatIsNotARangeOfTwoTimesOfDay) {
  // Repeats the parser's form message word for word; changing the text there breaks every case
  // that expects it.
  const std::string kForm = "not a time range HH:MM-HH:MM";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"22:00", kForm},
      {"22:00 06:00", kForm},
      {"22:00-", kForm},
      {"-06:00", kForm},
      {"22:00-06:00x", kForm},
      {"22:00-06:00 ", kForm},
      {"22:00-06:00-08:00", kForm},
      {" 22:00-06:00", kForm},
      {"22-06", kForm},
      {"22:0-06:00", kForm},
      {"22:000-06:00", kForm},
      {"022:00-06:00", kForm},
      {"+2:00-06:00", kForm},
      {"-2:00-06:00", kForm},
      {"22h00-06h00", kForm},
      {"22.00-06.00", kForm},
      {"22:00–06:00", kForm},  // an en dash
      {"25:00-06:00", "25:00 is not a time of day (00:00 to 23:59)"},
      {"22:00-24:00", "24:00 is not a time of day (00:00 to 23:59)"},
      {"22:60-06:00", "22:60 is not a time of day (00:00 to 23:59)"},
      {"08:00-08:00", "starts where it ends; remove the key for no window"},
      {"0:00-00:00", "starts where it ends; remove the key for no window"},
  };
  // Form errors come before range errors. "22:000-06:00" fails on its third minute digit and
  // "022:00-06:00" on its third hour digit, while "25:00-06:00" has the right shape and so gets
  // the range message naming 25:00. "0:00-00:00" is refused as equal even though it is written
  // differently, because the comparison is on minutes.
  for (const Case& c : cases) {
    Result<DownloadWindow> w = ParseDownloadWindow(c.text);
    ASSERT_FALSE(w.ok()) << c.text;
    EXPECT_EQ(w.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace agent::config
