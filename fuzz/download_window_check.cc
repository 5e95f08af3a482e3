// Reads a fuzz input as the value of the "window" key, beside a reading of
// the same text by the value's written rules, and checks what a window
// parsed from it formats to and which minutes of the day it holds.
#include <cstdio>
#include <string>
#include <string_view>

#include "client/config/download_window.h"
#include "fuzz/checks.h"

namespace agent::fuzz {
namespace {

constexpr int kMinutesPerDay = 24 * 60;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One time at s[*p]: one or two hour digits, ":", two minute digits. Its
// text goes to *written, its minutes since midnight to *minutes (-1 when
// the hour is past 23 or the minutes past 59).
bool ReadTime(std::string_view s, std::size_t* p, std::string_view* written, int* minutes) {
  const std::size_t at = *p;
  std::size_t hour_digits = 0;
  while (at + hour_digits < s.size() && hour_digits < 2 && IsDigit(s[at + hour_digits])) ++hour_digits;
  const std::size_t colon = at + hour_digits;
  if (hour_digits == 0 || s.size() < colon + 3 || s[colon] != ':' || !IsDigit(s[colon + 1]) ||
      !IsDigit(s[colon + 2])) {
    return false;
  }
  int hour = 0;
  for (std::size_t i = at; i < colon; ++i) hour = hour * 10 + (s[i] - '0');
  const int minute = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  *minutes = hour > 23 || minute > 59 ? -1 : hour * 60 + minute;
  *written = s.substr(at, colon + 3 - at);
  *p = colon + 3;
  return true;
}

void SkipBlanks(std::string_view s, std::size_t* p) {
  while (*p < s.size() && (s[*p] == ' ' || s[*p] == '\t')) ++*p;
}

// What the value's rules make of text: the window, or the error text.
struct Reading {
  bool ok = false;
  config::DownloadWindow window;
  std::string error;
};

Reading Read(std::string_view text) {
  Reading r;
  std::size_t p = 0;
  std::string_view first_text, second_text;
  int first = 0, second = 0;
  bool form = ReadTime(text, &p, &first_text, &first);
  if (form) {
    SkipBlanks(text, &p);
    form = p < text.size() && text[p] == '-';
    ++p;
  }
  if (form) {
    SkipBlanks(text, &p);
    form = ReadTime(text, &p, &second_text, &second) && p == text.size();
  }
  if (!form) {
    r.error = "not a time range HH:MM-HH:MM";
  } else if (first < 0 || second < 0) {
    r.error = std::string(first < 0 ? first_text : second_text) + " is not a time of day (00:00 to 23:59)";
  } else if (first == second) {
    r.error = "starts where it ends; remove the key for no window";
  } else {
    r.ok = true;
    r.window = config::DownloadWindow{first, second};
  }
  return r;
}

}  // namespace

void CheckDownloadWindow(std::string_view text) {
  const Result<config::DownloadWindow> parsed = config::ParseDownloadWindow(text);
  const Reading want = Read(text);
  if (!want.ok) {
    Require(!parsed.ok(), "a window the rules refuse was accepted");
    Require(parsed.error().message() == want.error, "the error text is not the one the rules give");
    return;
  }
  Require(parsed.ok(), "a well-formed window was refused");
  const config::DownloadWindow& w = *parsed;
  Require(w == want.window, "the window holds other times than the text");

  char formatted[48];
  std::snprintf(formatted, sizeof formatted, "%02d:%02d-%02d:%02d", w.start / 60, w.start % 60, w.end / 60,
                w.end % 60);
  const std::string text_form = w.Format();
  Require(text_form == formatted, "Format is not HH:MM-HH:MM of the window");
  const Result<config::DownloadWindow> again = config::ParseDownloadWindow(text_form);
  Require(again.ok() && *again == w, "the formatted window does not read back to itself");

  // Minute m is inside when it lies fewer minutes after start than end
  // does, counting forward over midnight.
  const int length = (w.end - w.start + kMinutesPerDay) % kMinutesPerDay;
  for (int m = 0; m < kMinutesPerDay; ++m) {
    const bool inside = (m - w.start + kMinutesPerDay) % kMinutesPerDay < length;
    Require(w.Contains(m) == inside, "Contains disagrees with the span from start to end");
  }
}

}  // namespace agent::fuzz
