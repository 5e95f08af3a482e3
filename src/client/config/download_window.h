#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace agent::config {

// The daily span of local time in which media may be downloaded, from the
// configuration's "window" key ("HH:MM-HH:MM"). Times are minutes since
// local midnight, 0 to 1439; start is inside the window, end is not. A
// window whose end is before its start wraps midnight: "22:00-06:00" holds
// 22:00 to 05:59. start and end always differ.
struct DownloadWindow {
  int start = 0;
  int end = 0;

  // Whether the minute of the day (0 to 1439) lies inside the window.
  bool Contains(int minute_of_day) const;
  // "HH:MM-HH:MM", two digits each.
  std::string Format() const;

  friend bool operator==(const DownloadWindow&, const DownloadWindow&) = default;
};

// Reads "H:MM-H:MM" or "HH:MM-HH:MM": hours 0 to 23, minutes 00 to 59 in
// two digits, spaces or tabs allowed around the dash and nothing else. A
// window that starts where it ends is refused, as it is most likely a
// mistake for either "never" or "always". The error names what is wrong,
// for example "not a time range HH:MM-HH:MM".
Result<DownloadWindow> ParseDownloadWindow(std::string_view text);

}  // namespace agent::config
