/*
 * Parses and prints the daily download window. ParseDownloadWindow takes a first time with
 * TakeTime, then a dash with optional blanks on either side, then a second time, and only then
 * checks ranges and equality. Contains and Format work on the resulting pair of minute counts, and
 * Format writes a text that parses back to an equal window.
 */
#include "client/config/download_window.h"

#include <optional>
#include <utility>

namespace agent::config {
namespace {

constexpr std::string_view kForm = "not a time range HH:MM-HH:MM";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One time "H:MM" or "HH:MM" at the front of text, taken off it. nullopt
// when the front is not of that form; a form with an hour or minute out of
// range gives -1, so the caller can say which time is wrong.
std::optional<int> TakeTime(std::string_view& text, std::string_view& taken) {
  // Counting stops at three digits, which is enough to refuse an hour of three or more digits such
  // as "022".
  std::size_t hour_digits = 0;
  while (hour_digits < text.size() && hour_digits < 3 && IsDigit(text[hour_digits])) ++hour_digits;
  if (hour_digits == 0 || hour_digits > 2) return std::nullopt;
  const std::size_t len = hour_digits + 3;
  if (text.size() < len || text[hour_digits] != ':' || !IsDigit(text[hour_digits + 1]) ||
      !IsDigit(text[hour_digits + 2])) {
    return std::nullopt;
  }
  // A third minute digit, as in "22:000", makes the whole form wrong instead of leaving a stray
  // "0" for the caller.
  if (text.size() > len && IsDigit(text[len])) return std::nullopt;
  int hour = 0;
  for (std::size_t i = 0; i < hour_digits; ++i) hour = hour * 10 + (text[i] - '0');
  const int minute = (text[hour_digits + 1] - '0') * 10 + (text[hour_digits + 2] - '0');
  taken = text.substr(0, len);
  text.remove_prefix(len);
  // The time is taken off text before the range check. So "25:00-06:00" still parses through to
  // the dash, and the error can name "25:00"; hour 25 gives -1.
  if (hour > 23 || minute > 59) return -1;
  return hour * 60 + minute;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

bool DownloadWindow::Contains(int minute_of_day) const {
  // When start is below end, 01:00-05:00 holds minutes 60 to 299. Otherwise the window wraps, and
  // 22:00-06:00 holds 1320 to 1439 and 0 to 359.
  if (start < end) return minute_of_day >= start && minute_of_day < end;
  return minute_of_day >= start || minute_of_day < end;
}

std::string DownloadWindow::Format() const {
  std::string out;
  for (const int t : {start, end}) {
    if (!out.empty()) out.push_back('-');
    AppendTwoDigits(out, t / 60);
    out.push_back(':');
    AppendTwoDigits(out, t % 60);
  }
  return out;
}

Result<DownloadWindow> ParseDownloadWindow(std::string_view text) {
  std::string_view rest = text;
  std::string_view first_text, second_text;
  const std::optional<int> first = TakeTime(rest, first_text);
  if (!first) return Error(std::string(kForm));
  SkipBlanks(rest);
  if (rest.empty() || rest.front() != '-') return Error(std::string(kForm));
  rest.remove_prefix(1);
  SkipBlanks(rest);
  const std::optional<int> second = TakeTime(rest, second_text);
  if (!second || !rest.empty()) return Error(std::string(kForm));
  // Range errors are checked only after the whole form is read, and the first time before the
  // second, so "25:00-24:00" names 25:00.
  for (const auto& [minutes, written] : {std::pair{*first, first_text}, std::pair{*second, second_text}}) {
    if (minutes < 0) return Error(std::string(written) + " is not a time of day (00:00 to 23:59)");
  }
  if (*first == *second) return Error("starts where it ends; remove the key for no window");
  return DownloadWindow{*first, *second};
}

}  // namespace agent::config
